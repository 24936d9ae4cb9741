#!/usr/bin/env bash
# Benchmark of the real OCR engine (not part of scripts/test.sh): per-page time directly and
# through the application, first launch with a warm and a cold pip cache, font sizes of the
# produced text boxes. Needs a build (scripts/build.sh) and PyPI. Options: --repeats N, --skip-cold.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VORNELDA_BUILD_DIR:-$root/build}"
cd "$root"
GSETTINGS_BACKEND=memory VORNELDA_APP="$build/app/vornelda-desktop-beta" \
  exec /usr/bin/python3 tests/e2e/bench_real_engine.py "$@"
