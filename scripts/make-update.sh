#!/usr/bin/env bash
# Builds a signed update of the current build, so that the update flow can be tried by hand:
# a .tar.gz of the install folder (the executable with sidecar/ beside it), its minisign
# signature, whose trusted comment names the release ("vornelda-desktop-beta {version}
# linux-x86_64", which the updater requires to be the offered one), and the release document
# (latest.json) that offers it with its size.
#
#   scripts/make-update.sh [--version 1.0.1] [--key minisign.key] [--app build/app]
#                          [--out build/update] [--base-url http://127.0.0.1:8000]
#                          [--notes TEXT]
#
# Without --key a throw-away key pair (no password) is made in the output folder. To try it:
#   python3 -m http.server --bind 127.0.0.1 8000 --directory build/update &
#   VORNELDA_UPDATER_URL=http://127.0.0.1:8000/latest.json \
#   VORNELDA_UPDATER_PUBKEY="$(base64 -w0 build/update/minisign.pub)" build/app/vornelda-desktop-beta
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

version="1.0.1"
key=""
app="$root/build/app"
out="$root/build/update"
base_url="http://127.0.0.1:8000"
notes="Update $version"
notes_given=""
while (($#)); do
  case "$1" in
    --version) version="$2"; shift 2 ;;
    --key) key="$2"; shift 2 ;;
    --app) app="$2"; shift 2 ;;
    --out) out="$2"; shift 2 ;;
    --base-url) base_url="${2%/}"; shift 2 ;;
    --notes) notes="$2"; notes_given=1; shift 2 ;;
    -h|--help) sed -n '2,16p' "$0"; exit 0 ;;
    *) echo "unknown option: $1 (see --help)" >&2; exit 2 ;;
  esac
done
[ -n "$notes_given" ] || notes="Update $version"

command -v minisign >/dev/null || { echo "minisign is missing: run scripts/install-deps.sh" >&2; exit 1; }
executable="$app/vornelda-desktop-beta"
[ -x "$executable" ] || { echo "no build at $app: run scripts/build.sh first" >&2; exit 1; }
mkdir -p "$out"

if [ -z "$key" ]; then
  key="$out/minisign.key"
  if [ ! -f "$key" ]; then
    minisign -G -W -p "$out/minisign.pub" -s "$key" >/dev/null
    echo "Made a throw-away key pair: $out/minisign.pub, $key"
  fi
fi

package="vornelda-desktop-beta_${version}_linux-x86_64.tar.gz"
# The install folder's contents at the archive's top level, as the updater unpacks them.
tar -C "$app" --owner=0 --group=0 -czf "$out/$package" .
rm -f "$out/$package.minisig"
minisign -S -s "$key" -m "$out/$package" -x "$out/$package.minisig" \
  -t "vornelda-desktop-beta $version linux-x86_64" >/dev/null

python3 - "$out" "$package" "$version" "$notes" "$base_url" <<'PY'
import base64, datetime, json, pathlib, sys
out, package, version, notes, base_url = sys.argv[1:]
out = pathlib.Path(out)
signature = base64.b64encode((out / (package + ".minisig")).read_bytes()).decode()
size = (out / package).stat().st_size
release = {
    "version": version,
    "notes": notes,
    "pub_date": datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0).isoformat().replace("+00:00", "Z"),
    "platforms": {"linux-x86_64": {"url": f"{base_url}/{package}", "signature": signature, "size": size}},
}
(out / "latest.json").write_text(json.dumps(release, indent=2) + "\n")
PY
echo "Wrote $out/$package, its .minisig and $out/latest.json (version $version)"
