#!/usr/bin/env bash
# The benchmark command (not part of the test command): builds the release application and a
# bare WebKitGTK window, then prints every figure as now / baseline / ratio from one run, each the
# median of interleaved repeats. Arguments go to tests/bench/bench.py (--repeats N,
# --idle-seconds S, --rows transport,idle,start,conversion, --json FILE). Set VORNELDA_BENCH_BUILD_DIR to build elsewhere than
# build-release/.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VORNELDA_BENCH_BUILD_DIR:-$root/build-release}"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVORNELDA_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target vornelda-desktop-beta >&2
# shellcheck disable=SC2046
cc -O2 -o "$build/minimal_window" "$root/tests/bench/minimal_window.c" $(pkg-config --cflags --libs webkit2gtk-4.1)
cd "$root"
export GSETTINGS_BACKEND=memory
exec /usr/bin/python3 -m tests.bench.bench --app "$build/app/vornelda-desktop-beta" \
  --minimal-window "$build/minimal_window" "$@"
