#!/usr/bin/env bash
# Erasure figures per measurement page, before (whole-box inpainting) and after (the standard
# erasure now), and the time per page as a ratio of the two. Uses the stand-in Tesseract engine,
# or RapidOCR when VORNELDA_RAPID_{DET,REC,CLS}_MODEL_PATH name real model files (run it with a
# Python that has rapidocr: VORNELDA_BENCH_PYTHON). Arguments go to the bench (--repeats, --out).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
exec "${VORNELDA_BENCH_PYTHON:-/usr/bin/python3}" -m tests.sidecar.erasure_bench "$@"
