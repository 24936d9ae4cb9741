"""Benchmark of the real OCR engine (not a test; run by scripts/bench-engine.sh).

Prints, as JSON lines and a closing summary:
  - per-page time on a 1920 x 1080 slide: recognition alone (the engine called inside the real
    venv), recognition plus standard erasure straight at the sidecar's /ocr, and the same
    through the application (timed inside its page); the application's added time as a ratio;
  - first-launch provisioning time (application start to "ready") with a warm and with a cold
    pip cache (the cold one downloads every package from PyPI again);
  - the font size of the produced text boxes against the true size of each rendered line
    (median and spread of the ratio), from pages converted through the application.
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO))

from tests.e2e import test_conversion as conversion  # noqa: E402
from tests.e2e.engine_env import EngineEnvironment, find_sidecars  # noqa: E402
from tests.e2e.harness import AppSession  # noqa: E402
from tests.e2e.pptx_reader import EMU_PER_INCH, read_pptx  # noqa: E402
from tests.e2e.test_engine import TIMED_RECOGNIZE_SCRIPT, png_base64  # noqa: E402
from tests.e2e.test_real_engine import FIRST_LAUNCH_TIMEOUT, wait_engine_ready  # noqa: E402
from tests.fixtures import real_engine, real_pages  # noqa: E402

RECOGNISE_ALONE = r"""
import json, sys, time
sys.path.insert(0, sys.argv[1])
import numpy as np
from PIL import Image
from vornelda_ocr.engines import RapidEngine
from vornelda_ocr.settings import load_settings
engine = RapidEngine(load_settings())
bgr = np.asarray(Image.open(sys.argv[2]).convert("RGB"))[:, :, ::-1].copy()
engine.recognise(bgr)  # warm-up
times = []
for _ in range(int(sys.argv[3])):
    started = time.perf_counter()
    engine.recognise(bgr)
    times.append((time.perf_counter() - started) * 1000)
print(json.dumps(times))
"""


def emit(name: str, figures: dict) -> None:
    print(json.dumps({"measure": name, **figures}), flush=True)


def summary(values: list[float]) -> dict:
    return {"median": round(statistics.median(values), 1), "min": round(min(values), 1),
            "max": round(max(values), 1), "n": len(values)}


def start_app(engine: EngineEnvironment, name: str) -> tuple[AppSession, float]:
    app = AppSession(env=engine.env, binary=engine.binary, name=name)
    started = time.monotonic()
    app.__enter__()
    app.wait_for_bridge()
    wait_engine_ready(app, FIRST_LAUNCH_TIMEOUT)
    return app, time.monotonic() - started


def per_page_times(app: AppSession, data_home: Path, repeats: int, scratch: Path) -> None:
    page = real_pages.latin_page(1920, 1080, scale=1.5)
    png = scratch / "slide-1920.png"
    page.image.save(png)
    status = app.invoke("local_ocr_status", {})["value"]
    port = int(status["url"].rsplit(":", 1)[1])
    sidecar = [s for s in find_sidecars(data_home) if s.port == port][0]

    alone = subprocess.run(
        [sidecar.environ["VORNELDA_VENV_PYTHON"], "-c", RECOGNISE_ALONE, str(REPO / "sidecar"), str(png),
         str(repeats)], env={**os.environ, **sidecar.environ}, capture_output=True, text=True, check=True)
    recognition = json.loads(alone.stdout.strip().splitlines()[-1])

    body = json.dumps({"erasureMode": "standard", "file": png_base64(page.image), "fileType": 1,
                       "filename": "slide.png"}).encode()
    app.driver.execute("window.__e2e = window.__e2e || {}; (window.__e2e.pages = window.__e2e.pages || {})"
                       "[arguments[0]] = arguments[1]", "slide.png", png_base64(page.image))

    def direct() -> float:
        request = urllib.request.Request(f"http://127.0.0.1:{sidecar.port}/ocr", data=body, headers={
            "Content-Type": "application/json", "X-Vornelda-Token": sidecar.token})
        started = time.perf_counter()
        with urllib.request.urlopen(request, timeout=600) as response:
            response.read()
        return (time.perf_counter() - started) * 1000

    def through() -> float:
        answer = app.driver.execute_async(TIMED_RECOGNIZE_SCRIPT, "slide.png")
        if not answer.get("ok"):
            raise RuntimeError(answer.get("error"))
        return answer["ms"]

    # Interleaved, so that a change in the machine's load falls on both alike; the first round
    # warms up and is left out.
    rounds = [(direct(), through()) for _ in range(repeats + 1)][1:]
    direct_ms = [d for d, _ in rounds]
    through_ms = [t for _, t in rounds]
    emit("per_page_ms_1920x1080", {
        "recognition_alone": summary(recognition),
        "recognition_and_standard_erasure_direct": summary(direct_ms),
        "through_the_app": summary(through_ms),
        "app_ratio": round(statistics.median(through_ms) / statistics.median(direct_ms), 3),
        "direct_over_recognition_alone": round(
            statistics.median(direct_ms) / statistics.median(recognition), 3),
    })


def font_sizes(app: AppSession, scratch: Path) -> None:
    """Converts the rendered pages through the workspace and compares the boxes' font sizes."""
    pages = [make() for make in (real_pages.latin_page, real_pages.coloured_page,
                                 real_pages.photo_page, real_pages.cjk_page)]
    paths = []
    for index, page in enumerate(pages):
        path = scratch / f"page{index + 1}.png"
        page.image.save(path)
        paths.append(path)

    class Driver:  # the conversion tests' way of driving the workspace
        open_workspace = conversion.ConversionEndToEnd.open_workspace
        find = conversion.ConversionEndToEnd.find
        click_button = conversion.ConversionEndToEnd.click_button
        choose_files = conversion.ConversionEndToEnd.choose_files
        toasts = conversion.ConversionEndToEnd.toasts

        def assertEqual(self, a, b, msg=None):  # noqa: N802 - what open_workspace calls
            if a != b:
                raise AssertionError(msg or f"{a!r} != {b!r}")

    driver = Driver()
    driver.app = app
    cache = app.tmp / "cache" / conversion.IDENTIFIER / "pptx"
    driver.open_workspace("images")
    driver.choose_files(paths)
    app.wait_for(f"return document.body.innerText.includes('Slide 1 of {len(paths)}')", 60)
    before = set(cache.glob("*.pptx")) if cache.is_dir() else set()
    app.wait_for("const b = document.evaluate(arguments[0], document, null, 9, null).singleNodeValue;"
                 "return b && !b.disabled", 60, "//button[normalize-space(.)='Convert to PowerPoint']")
    driver.click_button("Convert to PowerPoint")
    app.wait_for("return document.body.innerText.includes('Open in Office')", 900)
    produced = sorted(set(cache.glob("*.pptx")) - before)[0]
    shutil.copyfile(produced, scratch / "font-sizes.pptx")
    deck = read_pptx(produced)
    ratios = []
    for page, slide in zip(pages, deck.slides):
        width_px = page.image.size[0]
        points_per_px = deck.slide_size[0] / EMU_PER_INCH * 72 / width_px
        emu_per_px = deck.slide_size[0] / width_px
        for box in slide.text_boxes:
            cx = (box.frame.x + box.frame.cx / 2) / emu_per_px
            cy = (box.frame.y + box.frame.cy / 2) / emu_per_px
            owners = [t for t in page.lines if real_pages.inside((cx, cy), t.polygon, t.font_px * 0.5)]
            if not owners or not box.font_sizes:
                continue
            true_pt = owners[0].font_px * points_per_px
            ratios.extend(size / true_pt for size in box.font_sizes)
    quartiles = statistics.quantiles(ratios, n=4)
    emit("font_size_ratio_produced_over_true", {
        "median": round(statistics.median(ratios), 3), "q1": round(quartiles[0], 3),
        "q3": round(quartiles[2], 3), "min": round(min(ratios), 3), "max": round(max(ratios), 3),
        "runs": len(ratios), "pptx": str(scratch / "font-sizes.pptx")})


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--skip-cold", action="store_true", help="leave out the cold-cache first launch")
    args = parser.parse_args()
    scratch = Path(tempfile.mkdtemp(prefix="vornelda-bench-"))
    print(f"scratch folder: {scratch}", flush=True)

    launches = {}
    # Warm first: it also fills the shared pip cache that later runs reuse.
    for kind in ["warm"] + ([] if args.skip_cold else ["cold"]):
        data_home = scratch / f"data-{kind}"
        with EngineEnvironment(data_home=data_home, real=True) as engine:
            if kind == "cold":
                engine.env["PIP_CACHE_DIR"] = str(scratch / "empty-pip-cache")
            app, seconds = start_app(engine, f"bench-{kind}")
            try:
                launches[kind] = round(seconds, 1)
                emit("first_launch_to_ready_s", {"pip_cache": kind, "seconds": launches[kind]})
                if kind == "warm":
                    per_page_times(app, data_home, args.repeats, scratch)
                    font_sizes(app, scratch)
            finally:
                app.__exit__(None, None, None)
    shutil.rmtree(scratch / "empty-pip-cache", ignore_errors=True)
    print("summary: " + json.dumps(launches), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
