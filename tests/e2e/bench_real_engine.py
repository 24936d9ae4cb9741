"""Benchmark of the real OCR engine (not a test; run by scripts/bench-engine.sh).

Prints, as JSON lines and a closing summary:
  - per-page time on a 1920 x 1080 slide: recognition alone (the engine called inside the real
    venv), recognition plus standard erasure straight at the sidecar's /ocr, and the same
    through the application (timed inside its page); the application's added time as a ratio;
  - the time of each stage inside the sidecar (decoding, detection, classification,
    recognition, colours, erasure, PNG encoding; the sidecar reports them when started with
    VORNELDA_OCR_STAGE_TIMES=1), on that slide and on the pages of the deck below;
  - a 20-page deck (960 x 540 pt pages, rasterised by the application at 1440 x 810) converted
    through the application, on an idle machine and beside a CPU hog of twice as many busy
    processes as cores (started and ended by the bench): seconds per page, and the CPU of the
    application's web process during the conversion, in cores. With --baseline-app, a second
    build (say, of main) is measured the same way, interleaved, and each figure gets its ratio;
  - what a limit on the longest side of the detection input (the package passes a 1080p page
    whole) would do: per limit, the lines of 12-16 px text (footers, axis labels, tables) read
    right and lost, over the small-text pages and the real-engine test pages, and the detection
    and engine times;
  - first-launch provisioning time (application start to "ready") with a warm and with a cold
    pip cache (the cold one downloads every package from PyPI again);
  - the font size of the produced text boxes against the true size of each rendered line
    (median and spread of the ratio), from pages converted through the application.
"""

from __future__ import annotations

import argparse
import base64
import contextlib
import io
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

from tests.bench.bench import convert, load_pdf  # noqa: E402
from tests.e2e import test_conversion as conversion  # noqa: E402
from tests.e2e.engine_env import EngineEnvironment, find_sidecars  # noqa: E402
from tests.e2e.harness import AppSession, require_program  # noqa: E402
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


DECK_PAGES = 20
STAGE_TIMES = {"VORNELDA_OCR_STAGE_TIMES": "1"}
# Page scripts of a conversion beside the hog may take many minutes.
SCRIPT_TIMEOUT_S = 3600


# Runs inside the real venv: every page of the corpus through the engine as the sidecar builds
# it, with the package's own detection input and with each limit on its longest side (pages
# within a limit keep the package's input); prints per limit and page the detection and engine
# milliseconds (median of the rounds) and, per true line, its font size and its error rate in
# each round (the runtime's threads do not add up in the same order every time, so a line on
# the edge of being read may be read in one round and not in the next).
DETECTION_LIMIT = r"""
import json, statistics, sys, time
sys.path.insert(0, sys.argv[1]); sys.path.insert(0, sys.argv[2])
import numpy as np
from rapidocr.ch_ppocr_det.utils import DetPreProcess
from tests.fixtures import real_pages
from vornelda_ocr.engines import RapidEngine
from vornelda_ocr.ocr_page import build_page
from vornelda_ocr.settings import load_settings
limits, rounds = json.loads(sys.argv[3]), int(sys.argv[4])
engine = RapidEngine(load_settings())
detector = engine._engine.text_det
package_input = detector.get_preprocess
def limited(limit):
    return lambda longest: (DetPreProcess(limit, "max", detector.mean, detector.std) if longest > limit
                            else package_input(longest))
pages = [make() for make in real_pages.SMALL_TEXT_PAGES + [real_pages.latin_page_1920] + real_pages.PAGES]
found = {str(limit): {} for limit in limits}
for page in pages:
    rgb = np.asarray(page.image.convert("RGB"))
    bgr = rgb[:, :, ::-1].copy()
    for round_index in range(rounds):
        for limit in limits:
            detector.get_preprocess = package_input if limit is None else limited(limit)
            started = time.perf_counter()
            lines = engine.recognise(bgr)
            engine_ms = (time.perf_counter() - started) * 1000
            entry = found[str(limit)].setdefault(page.name, {
                "detection_ms": [], "engine_ms": [],
                "lines": [[truth.font_px, [], truth.text] for truth in page.lines]})
            entry["detection_ms"].append(engine.last_stage_seconds.get("detection", 0.0) * 1000)
            entry["engine_ms"].append(engine_ms)
            readings = real_pages.line_readings(build_page(rgb, lines)["lines"], page.lines)
            for line, (rate, _) in zip(entry["lines"], readings):
                line[1].append(rate)
for per_page in found.values():
    for entry in per_page.values():
        entry["detection_ms"] = statistics.median(entry["detection_ms"])
        entry["engine_ms"] = statistics.median(entry["engine_ms"])
print(json.dumps(found))
"""
SMALL_TEXT_PX = 16
FULL_HD_PAGES = {"footers", "bar-chart", "line-chart", "table", "photo-caption", "footnotes", "latin-1920"}


def emit(name: str, figures: dict) -> None:
    print(json.dumps({"measure": name, **figures}), flush=True)


def summary(values: list[float]) -> dict:
    return {"median": round(statistics.median(values), 1), "min": round(min(values), 1),
            "max": round(max(values), 1), "n": len(values)}


def start_app(engine: EngineEnvironment, name: str, binary: Path | None = None) -> tuple[AppSession, float]:
    app = AppSession(env={**engine.env, **STAGE_TIMES}, name=name, binary=binary or engine.binary,
                     script_timeout=SCRIPT_TIMEOUT_S)
    started = time.monotonic()
    app.__enter__()
    app.wait_for_bridge()
    wait_engine_ready(app, FIRST_LAUNCH_TIMEOUT)
    return app, time.monotonic() - started


def per_page_times(app: AppSession, data_home: Path, repeats: int, scratch: Path) -> None:
    page = real_pages.latin_page(1920, 1080, scale=1.5)
    png = scratch / "slide-1920.png"
    page.image.save(png)
    sidecar = the_sidecar(app, data_home)

    alone = subprocess.run(
        [sidecar.environ["VORNELDA_VENV_PYTHON"], "-c", RECOGNISE_ALONE, str(REPO / "sidecar"), str(png),
         str(repeats)], env={**os.environ, **sidecar.environ}, capture_output=True, text=True, check=True)
    recognition = json.loads(alone.stdout.strip().splitlines()[-1])

    body = ocr_body(png_base64(page.image), "slide.png")
    app.driver.execute("window.__e2e = window.__e2e || {}; (window.__e2e.pages = window.__e2e.pages || {})"
                       "[arguments[0]] = arguments[1]", "slide.png", png_base64(page.image))

    stages: list[dict] = []

    def direct() -> float:
        started = time.perf_counter()
        answer = post_page(sidecar, body)
        elapsed = (time.perf_counter() - started) * 1000
        stages.append(json.loads(answer).get("stageMs") or {})
        return elapsed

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
    emit("stage_ms_1920x1080", stage_summary(stages[1:]))


def full_hd_stage_times(app: AppSession, data_home: Path, rounds: int) -> None:
    """The stages of the 1920 x 1080 corpus pages (charts, tables, footers, a photograph, large
    type) straight at the sidecar, the first round left out as warm-up."""
    sidecar = the_sidecar(app, data_home)
    pages = [make() for make in real_pages.SMALL_TEXT_PAGES + [real_pages.latin_page_1920]]
    pages = [page for page in pages if page.name in FULL_HD_PAGES]
    answers = []
    for round_index in range(rounds + 1):
        for page in pages:
            stages = json.loads(post_page(sidecar, ocr_body(png_base64(page.image), f"{page.name}.png"))
                                ).get("stageMs") or {}
            if round_index:
                answers.append(stages)
    emit("stage_ms_1920x1080_corpus_pages", {"pages": len(pages), **stage_summary(answers)})


def ocr_body(file_base64: str, filename: str) -> bytes:
    """A page's /ocr request with the standard erasure, as the application sends it."""
    return json.dumps({"erasureMode": "standard", "file": file_base64, "fileType": 1,
                       "filename": filename}).encode()


def post_page(sidecar, body: bytes) -> bytes:
    request = urllib.request.Request(f"http://127.0.0.1:{sidecar.port}/ocr", data=body, headers={
        "Content-Type": "application/json", "X-Vornelda-Token": sidecar.token})
    with urllib.request.urlopen(request, timeout=600) as response:
        return response.read()


AFTER_RECOGNITION = ("colour", "erasure", "png")


def stage_summary(answers: list[dict]) -> dict:
    """The median milliseconds of each stage the answers report."""
    names = list(dict.fromkeys(name for stages in answers for name in stages))
    figures = {name: round(statistics.median(s[name] for s in answers if name in s), 1) for name in names}
    # The work after recognition: colours, erasure and the PNG, summed per page.
    after = [sum(s.get(name, 0.0) for name in AFTER_RECOGNITION) for s in answers if "colour" in s]
    if after:
        figures["after_recognition"] = round(statistics.median(after), 1)
    return figures


# --- the deck ------------------------------------------------------------------------------
DECK_TOPICS = ["Quarterly Review", "Market Overview", "Customer Growth", "Product Roadmap", "Hiring Plan",
               "Regional Sales", "Operating Costs", "Partner Program", "Support Metrics", "Next Steps"]


def write_deck(path: Path, pages: int = DECK_PAGES) -> Path:
    """A slide deck as office tools export it: 960 x 540 pt pages of real text (titles, bullets,
    a chart with small axis labels, footers) and a photograph on every other page."""
    import cairo

    from tests.fixtures.real_pages import _pseudo_photo

    surface = cairo.PDFSurface(str(path), 960, 540)
    cr = cairo.Context(surface)

    def text(value: str, x: float, y: float, size: float, rgb=(0.12, 0.12, 0.14), bold: bool = False) -> None:
        cr.select_font_face("DejaVu Sans", cairo.FONT_SLANT_NORMAL,
                            cairo.FONT_WEIGHT_BOLD if bold else cairo.FONT_WEIGHT_NORMAL)
        cr.set_font_size(size)
        cr.set_source_rgb(*rgb)
        cr.move_to(x, y)
        cr.show_text(value)

    for index in range(pages):
        topic = DECK_TOPICS[index % len(DECK_TOPICS)]
        cr.set_source_rgb(0.98, 0.98, 0.96)
        cr.paint()
        cr.set_source_rgb(0.10, 0.25, 0.55)
        cr.rectangle(0, 0, 960, 8)
        cr.fill()
        text(f"{topic} {2026 + index // len(DECK_TOPICS)}", 48, 78, 34, (0.10, 0.20, 0.45), bold=True)
        bullets = [f"{topic} revenue grew {5 + index} percent",
                   f"Costs held at {40 + index} million this quarter",
                   "Owners and dates agreed for open items",
                   f"Review again in week {10 + index}"]
        for row, line in enumerate(bullets):
            text("\u2022 " + line, 56, 150 + row * 40, 18)
        if index % 2:
            photo = _pseudo_photo(320, 214, seed=index)
            buffer = io.BytesIO()
            photo.save(buffer, "PNG")
            buffer.seek(0)
            image = cairo.ImageSurface.create_from_png(buffer)
            cr.set_source_surface(image, 590, 140)
            cr.paint()
            text("Photo: site visit, spring", 590, 372, 10, (0.35, 0.35, 0.35))
        else:
            # A bar chart with small axis labels, as slides carry them.
            cr.set_source_rgb(0.4, 0.4, 0.4)
            cr.rectangle(620, 140, 1, 240)
            cr.rectangle(620, 380, 300, 1)
            cr.fill()
            for bar, height in enumerate((120, 180, 90, 200, 150)):
                cr.set_source_rgb(0.20, 0.45, 0.75)
                cr.rectangle(635 + bar * 57, 380 - height, 36, height)
                cr.fill()
                text(f"Q{bar + 1}", 643 + bar * 57, 396, 10, (0.3, 0.3, 0.3))
            for tick in range(5):
                text(str(tick * 50), 596, 384 - tick * 60, 9, (0.3, 0.3, 0.3))
        text(f"Vornelda planning deck  |  confidential  |  page {index + 1} of {pages}", 48, 516, 10,
             (0.45, 0.45, 0.45))
        cr.show_page()
    surface.finish()
    return path


def cpu_seconds(pid: int) -> float:
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


@contextlib.contextmanager
def cpu_hog(processes: int):
    """Busy processes beside the conversion, ended when the block ends."""
    hogs = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(processes)]
    try:
        yield
    finally:
        for hog in hogs:
            hog.kill()
        for hog in hogs:
            hog.wait()


# The import's tail: for several seconds after its pages are shown, the web process decodes and
# paints the page pictures of the preview and the thumbnails, in bursts (about 3 s of a core for
# this deck under a software rasteriser). The conversion's own figure starts once that has
# settled: the web process under this share of a core in each of three seconds in a row.
SETTLED_WEB_CORES = 0.05
SETTLED_SECONDS = 3
SETTLE_TIMEOUT_S = 90


def wait_web_settled(web: int) -> None:
    deadline = time.monotonic() + SETTLE_TIMEOUT_S
    quiet = 0
    while quiet < SETTLED_SECONDS:
        if time.monotonic() > deadline:
            raise RuntimeError(f"the web process did not settle within {SETTLE_TIMEOUT_S} s after the import")
        before = cpu_seconds(web)
        time.sleep(1.0)
        quiet = quiet + 1 if cpu_seconds(web) - before < SETTLED_WEB_CORES else 0


def convert_deck(app: AppSession, pdf: Path, hog: bool) -> dict:
    load_pdf(app, pdf, DECK_PAGES)
    web = app.web_process_pid()
    if web is None:
        raise RuntimeError("the application's web process was not found")
    wait_web_settled(web)
    with cpu_hog(2 * (os.cpu_count() or 1)) if hog else contextlib.nullcontext():
        cpu_before, started = cpu_seconds(web), time.monotonic()
        ms = convert(app)
        cpu_after, ended = cpu_seconds(web), time.monotonic()
    return {"s_per_page": ms / 1000 / DECK_PAGES, "web_cores": (cpu_after - cpu_before) / (ended - started)}


def deck_times(apps: dict[str, AppSession], data_home: Path, repeats: int, scratch: Path) -> None:
    """The deck through each application ("this" and maybe "baseline"), idle and beside the hog,
    in interleaved rounds; then the stages of its pages in this application's sidecar."""
    pdf = write_deck(scratch / "deck-20.pdf")
    samples = {label: {load: [] for load in ("idle", "hog")} for label in apps}
    for round_index in range(repeats):
        for label, app in apps.items():
            for load in ("idle", "hog"):
                figures = convert_deck(app, pdf, hog=load == "hog")
                samples[label][load].append(figures)
                emit("deck_conversion", {"app": label, "load": load, "round": round_index + 1,
                                         **{k: round(v, 3) for k, v in figures.items()}})
    summary_figures = {}
    for label in apps:
        for load in ("idle", "hog"):
            for figure in ("s_per_page", "web_cores"):
                summary_figures[f"{label}_{load}_{figure}"] = round(
                    statistics.median(f[figure] for f in samples[label][load]), 3)
    if "baseline" in apps:
        for load in ("idle", "hog"):
            for figure in ("s_per_page", "web_cores"):
                now = summary_figures[f"this_{load}_{figure}"]
                before = summary_figures[f"baseline_{load}_{figure}"]
                summary_figures[f"ratio_{load}_{figure}"] = round(now / before, 3) if before else None
    emit(f"deck_{DECK_PAGES}_pages_1440x810", summary_figures)
    deck_stage_times(apps["this"], data_home, pdf, scratch)


def deck_stage_times(app: AppSession, data_home: Path, pdf: Path, scratch: Path) -> None:
    """Each deck page, rasterised as the application does (1440 x 810), straight at the sidecar."""
    prefix = scratch / "deck-page"
    subprocess.run([require_program("pdftoppm"), "-png", "-scale-to-x", "1440", "-scale-to-y", "810",
                    str(pdf), str(prefix)], check=True)
    sidecar = the_sidecar(app, data_home)
    answers = []
    for page in sorted(scratch.glob("deck-page-*.png")):
        body = ocr_body(base64.b64encode(page.read_bytes()).decode(), page.name)
        answers.append(json.loads(post_page(sidecar, body)).get("stageMs") or {})
    emit("stage_ms_deck_pages_1440x810", stage_summary(answers))


def the_sidecar(app: AppSession, data_home: Path):
    """The running sidecar of the application whose data folder is `data_home`."""
    status = app.invoke("local_ocr_status", {})["value"]
    port = int(status["url"].rsplit(":", 1)[1])
    return [s for s in find_sidecars(data_home) if s.port == port][0]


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


def detection_limits(app: AppSession, data_home: Path, limits: list, rounds: int) -> None:
    """The detection-limit comparison in the application's own venv and models."""
    sidecar = the_sidecar(app, data_home)
    done = subprocess.run([sidecar.environ["VORNELDA_VENV_PYTHON"], "-c", DETECTION_LIMIT, str(REPO),
                           str(REPO / "sidecar"), json.dumps(limits), str(rounds)],
                          env={**os.environ, **sidecar.environ}, capture_output=True, text=True, check=True)
    found = json.loads(done.stdout.strip().splitlines()[-1])
    for limit, pages in found.items():
        # (page, font px, error rate of each round, text)
        lines = [(page, *line) for page, entry in pages.items() for line in entry["lines"]]
        small = [line for line in lines if line[1] <= SMALL_TEXT_PX]
        full_hd = [entry for page, entry in pages.items() if page in FULL_HD_PAGES]

        def per_round(count) -> float:
            return round(statistics.mean(count(round_index) for round_index in range(rounds)), 2)

        emit("detection_limit", {
            "limit": limit, "rounds": rounds, "small_lines": len(small),
            "small_read_exactly": per_round(lambda r: sum(1 for line in small if line[2][r] == 0)),
            "small_lost": per_round(lambda r: sum(1 for line in small if line[2][r] >= 0.5)),
            "small_mean_error_rate": round(statistics.mean(rate for line in small for rate in line[2]), 3),
            "all_mean_error_rate": round(statistics.mean(rate for line in lines for rate in line[2]), 3),
            "detection_ms_1920_pages": round(statistics.median(e["detection_ms"] for e in full_hd), 1),
            "engine_ms_1920_pages": round(statistics.median(e["engine_ms"] for e in full_hd), 1),
            "lines_with_errors": [[page, px, [round(rate, 3) for rate in rates], text]
                                  for page, px, rates, text in lines if any(rates)],
        })



def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--deck-repeats", type=int, default=3, help="rounds of the deck conversions")
    parser.add_argument("--baseline-app", type=Path,
                        help="another build's executable (its sidecar/ beside it) to measure the deck against")
    parser.add_argument("--parts", type=lambda text: set(text.split(",")),
                        default={"page", "fonts", "deck", "detection-limit", "cold"},
                        help="what to measure: page,fonts,deck,detection-limit,cold (default all); the warm "
                             "launch always runs")
    parser.add_argument("--limit-rounds", type=int, default=5, help="rounds of the detection-limit comparison")
    parser.add_argument("--limits", type=lambda text: [None if v == "none" else int(v) for v in text.split(",")],
                        default=[None, 1600, 1440, 1280, 960],
                        help="longest sides compared on detection's input (none: no limit)")
    parser.add_argument("--skip-cold", action="store_true", help="leave out the cold-cache first launch")
    args = parser.parse_args()
    parts = args.parts - ({"cold"} if args.skip_cold else set())
    scratch = Path(tempfile.mkdtemp(prefix="vornelda-bench-"))
    print(f"scratch folder: {scratch}", flush=True)

    launches = {}
    # Warm first: it also fills the shared pip cache that later runs reuse.
    with contextlib.ExitStack() as stack:
        data_home = scratch / "data-warm"
        engine = stack.enter_context(EngineEnvironment(data_home=data_home, real=True))
        app, seconds = start_app(engine, "bench-warm")
        stack.callback(app.__exit__, None, None, None)
        launches["warm"] = round(seconds, 1)
        emit("first_launch_to_ready_s", {"pip_cache": "warm", "seconds": launches["warm"]})
        if "page" in parts:
            per_page_times(app, data_home, args.repeats, scratch)
            full_hd_stage_times(app, data_home, rounds=2)
        if "fonts" in parts:
            font_sizes(app, scratch)
        if "detection-limit" in parts:
            detection_limits(app, data_home, args.limits, rounds=args.limit_rounds)
        if "deck" in parts:
            apps = {"this": app}
            if args.baseline_app:
                baseline_engine = stack.enter_context(
                    EngineEnvironment(data_home=scratch / "data-baseline", real=True))
                apps["baseline"], _ = start_app(baseline_engine, "bench-baseline", binary=args.baseline_app)
                stack.callback(apps["baseline"].__exit__, None, None, None)
            deck_times(apps, data_home, args.deck_repeats, scratch)
    if "cold" in parts:
        with EngineEnvironment(data_home=scratch / "data-cold", real=True) as engine:
            engine.env["PIP_CACHE_DIR"] = str(scratch / "empty-pip-cache")
            app, seconds = start_app(engine, "bench-cold")
            app.__exit__(None, None, None)
        launches["cold"] = round(seconds, 1)
        emit("first_launch_to_ready_s", {"pip_cache": "cold", "seconds": launches["cold"]})
        shutil.rmtree(scratch / "empty-pip-cache", ignore_errors=True)
    print("summary: " + json.dumps(launches), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
