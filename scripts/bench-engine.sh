#!/usr/bin/env bash
# Benchmark of the real OCR engine (not part of scripts/test.sh): per-page time directly and
# through the application, the time of each stage inside the sidecar, a 20-page deck through the
# application idle and beside a CPU hog (with the web process's CPU), what a limit on the
# detection input does to small text, first launch with a warm and a cold pip cache, font sizes
# of the produced text boxes. Needs a build (scripts/build.sh) and PyPI. Options: --repeats N,
# --deck-repeats N, --baseline-app PATH (another build measured on the deck, interleaved),
# --parts page,fonts,deck,detection-limit,cold, --skip-cold.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VORNELDA_BUILD_DIR:-$root/build}"
cd "$root"
GSETTINGS_BACKEND=memory VORNELDA_APP="$build/app/vornelda-desktop-beta" \
  exec /usr/bin/python3 tests/e2e/bench_real_engine.py "$@"
