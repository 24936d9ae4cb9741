#!/usr/bin/env bash
# Sets up a fresh machine, builds everything and runs every test:
# native (CTest), web UI (Vitest), sidecar (Python unittest), end to end (real app under Xvfb).
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
set -e
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"
set +e
build="${VORNELDA_BUILD_DIR:-$root/build}"
export GSETTINGS_BACKEND=memory
failed=()

echo "== native tests"
ctest --test-dir "$build" --output-on-failure -j"$(nproc)" || failed+=(native)

echo "== web UI tests"
(cd "$root/web" && npm run --silent typecheck && npx vitest run) || failed+=(web)

echo "== sidecar tests"
(cd "$root" && /usr/bin/python3 -m unittest discover -s tests/sidecar -t . -v) || failed+=(sidecar)

echo "== end-to-end tests"
(cd "$root" && VORNELDA_APP="$build/app/vornelda-desktop-beta" /usr/bin/python3 -m unittest discover -s tests/e2e -t . -v) || failed+=(e2e)

suites=4
if ((${#failed[@]})); then
  echo "FAILED suites: ${failed[*]}"
fi
# The closing line counts whole suites (native, web UI, sidecar, end to end).
echo "suites: $((suites - ${#failed[@]})) passed, ${#failed[@]} failed"
((${#failed[@]} == 0))
