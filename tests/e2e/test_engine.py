"""The local OCR engine in the real application, end to end.

The application provisions its engine from a fixture file server on 127.0.0.1 (runtime archive
around the fake interpreter, three model files), then runs the real sidecar/server.py with the
Tesseract-backed test engine; the page drives everything through window.vornelda.
"""

from __future__ import annotations

import base64
import io
import json
import os
import re
import shutil
import signal
import statistics
import tempfile
import time
import unittest
import urllib.request
from pathlib import Path

import numpy as np
from PIL import Image, ImageDraw, ImageFont

from tests.e2e import slides
from tests.e2e.engine_env import MODELS, RUNTIME_ARCHIVE, EngineEnvironment, find_sidecars, wait_until
from tests.e2e.harness import OUT_DIR, WAIT, AppSession, SharedAppTest

# Provisioning and starting the stand-in engine; a busy two-core machine takes minutes.
READY_TIMEOUT = 300
STATUS_KEYS = ["ready", "ocr_ready", "url", "message", "model", "runtime", "ocr_provider",
               "ocr_model_type", "rapid_ready", "paddle_ready", "venv_ready", "lama_ready", "busy"]
# Start-up failures that no amount of waiting mends (the next attempt is a retry).
SETUP_FAILED = r"(OCR engine setup failed|OCR model setup failed|RapidOCR verification failed|Failed to start)"
PROGRESS_KEYS = ["phase", "message", "percent", "state", "bytes_downloaded", "bytes_total", "detail"]

# Collects the engine's events in the page, from the moment it is installed.
LISTEN_SCRIPT = """
const e2e = window.__e2e = window.__e2e || {progress: [], status: []};
if (!e2e.listening) {
  e2e.listening = true;
  window.vornelda.listen('setup-progress', (p) => e2e.progress.push(p));
  window.vornelda.listen('local-ocr-status', (p) => e2e.status.push(p));
}
return true;
"""

# The engine status as the page received it, serialised there so that its key order survives.
STATUS_SCRIPT = """
const [done] = arguments;
window.vornelda.invoke('local_ocr_status', {})
  .then((value) => done({ok: true, json: JSON.stringify(value)}))
  .catch((error) => done({ok: false, error: String(error)}));
"""

# Times one local_ocr_recognize inside the page, so WebDriver's own transport is left out.
TIMED_RECOGNIZE_SCRIPT = """
const [name, done] = arguments;
const args = {file: window.__e2e.pages[name], filename: name, erasureMode: 'standard'};
const started = performance.now();
window.vornelda.invoke('local_ocr_recognize', args)
  .then((value) => done({ok: true, ms: performance.now() - started,
                         lines: value.pages[0].lines.map((l) => l.content),
                         erased: value.pages[0].erasedBackground}))
  .catch((error) => done({ok: false, error: String(error)}));
"""


def png_base64(image: Image.Image, **save) -> str:
    buffer = io.BytesIO()
    image.save(buffer, "PNG", **save)
    return base64.b64encode(buffer.getvalue()).decode()


def drawn_boxes(index: int) -> list[tuple[str, str, tuple[int, int, int, int]]]:
    """(text, colour, pixel box) of every line drawn on a slide."""
    background, lines = slides.SLIDES[index]
    draw = ImageDraw.Draw(Image.new("RGB", (1, 1)))
    return [(text, colour, draw.textbbox(position, text, font=ImageFont.truetype(slides.FONT, size)))
            for text, colour, size, position in lines]


def hex_rgb(text: str) -> np.ndarray:
    return np.array([int(text[i:i + 2], 16) for i in (1, 3, 5)], dtype=np.int16)


def off_background_share(image: Image.Image, box, background: str) -> float:
    """Share of the pixels in `box` that clearly differ from the slide's background colour."""
    pixels = np.asarray(image.convert("RGB").crop(box), dtype=np.int16)
    return float((np.abs(pixels - hex_rgb(background)).max(axis=2) > 48).mean())


def normalise(text: str) -> str:
    return " ".join(text.split()).casefold()


class EngineEndToEndTest(SharedAppTest):
    """One application for the class: provisioning happens once, in setUpClass."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = Path(tempfile.mkdtemp(prefix="vornelda-engine-data-"))
        cls.addClassCleanup(shutil.rmtree, cls.tmp, True)
        cls.data_home = cls.tmp / "data"
        # The runtime download waits for the page's listener, so no progress goes unseen.
        cls.engine = cls.enterClassContext(EngineEnvironment(data_home=cls.data_home, hold_runtime=True))
        cls.start_shared_app(AppSession(env=cls.engine.env, name="engine"))
        cls.ready_status = cls.last_ready_status
        cls.app.screenshot("engine-ready")

    @classmethod
    def app_started(cls):
        cls.app.wait_for_bridge()
        cls.app.driver.execute(LISTEN_SCRIPT)
        cls.engine.release_runtime()
        cls.last_ready_status = cls.wait_ready(cls.app)

    @staticmethod
    def status(app: AppSession) -> dict:
        # Serialised in the page: WebDriver's own transport does not keep the order of keys.
        answer = app.driver.execute_async(STATUS_SCRIPT)
        if not answer.get("ok"):
            raise AssertionError(f"local_ocr_status was rejected: {answer.get('error')}")
        return json.loads(answer["json"])

    @classmethod
    def wait_ready(cls, app: AppSession, timeout: float = READY_TIMEOUT) -> dict:
        last = {}

        def ready():
            nonlocal last
            last = cls.status(app)
            if re.match(SETUP_FAILED, last["message"]):
                raise AssertionError(f"the engine did not start: {last['message']}")
            return last if last["ready"] and last["ocr_ready"] else None

        try:
            return wait_until(ready, timeout, interval=0.1, what="the engine status to read ready")
        except AssertionError as error:
            raise AssertionError(f"{error}; last status {json.dumps(last)}") from None

    def sidecar_of(self, status: dict):
        port = int(status["url"].rsplit(":", 1)[1])
        found = [s for s in find_sidecars(self.data_home) if s.port == port]
        self.assertEqual(len(found), 1, f"one sidecar on port {port}: {found}")
        return found[0]

    def recognize(self, image: Image.Image, filename: str) -> dict:
        answer = self.app.invoke("local_ocr_recognize",
                                 {"file": png_base64(image), "filename": filename, "erasureMode": "standard"})
        self.assertTrue(answer.get("ok"), f"local_ocr_recognize was rejected: {answer.get('error')}")
        return answer["value"]

    def assert_slide_read(self, index: int, result: dict) -> None:
        self.assertEqual(result["status"], "ok")
        self.assertEqual(len(result["pages"]), 1)
        page = result["pages"][0]
        self.assertEqual((page["width"], page["height"]), (1600, 900))
        found = {normalise(line["content"]): line for line in page["lines"]}
        for text, colour, (x0, y0, x1, y1) in drawn_boxes(index):
            line = found.get(normalise(text))
            self.assertIsNotNone(line, f"{text!r} not among {list(found)}")
            box = line["boundingBox"]
            centre = ((x0 + x1) / 2, (y0 + y1) / 2)
            self.assertTrue(box["x"] <= centre[0] <= box["x"] + box["width"]
                            and box["y"] <= centre[1] <= box["y"] + box["height"],
                            f"{text!r}: box {box} misses the drawn text at {(x0, y0, x1, y1)}")
            self.assertRegex(line.get("color", ""), r"^#[0-9A-F]{6}$")
            distance = np.abs(hex_rgb(line["color"]) - hex_rgb(colour)).max()
            self.assertLessEqual(distance, 32, f"{text!r}: colour {line['color']}, drawn {colour}")

    # --- provisioning and start -----------------------------------------------------------
    def test_provisioned_offline_and_ready(self):
        status = self.ready_status
        self.assertEqual(list(status), STATUS_KEYS)
        self.assertEqual((status["model"], status["runtime"]), ("PP-OCRv5 mobile", "RapidOCR via ONNXRuntime"))
        self.assertEqual((status["ocr_provider"], status["ocr_model_type"]), ("rapid", "mobile"))
        self.assertTrue(status["venv_ready"] and status["rapid_ready"])
        self.assertRegex(status["url"], r"^http://127\.0\.0\.1:\d+$")
        sidecar = self.sidecar_of(self.status(self.app))
        self.assertTrue(sidecar.token, "every sidecar gets an access token")

        # Exactly the four downloads, each fetched once, in the order of provisioning.
        paths = [r["path"] for r in self.engine.requests()]
        self.assertEqual(paths, [f"/{RUNTIME_ARCHIVE}"] + [f"/{name}" for name, _ in MODELS.values()])

        # The sidecar is the real server.py, run by the environment's interpreter.
        calls = self.engine.python_calls()
        runs = [c for c in calls if c["argv"] and c["argv"][0].endswith("/server.py")]
        self.assertTrue(runs, "server.py was never started")
        self.assertEqual(Path(runs[-1]["cwd"]), Path(runs[-1]["argv"][0]).parent)
        self.assertEqual(Path(runs[-1]["exe"]),
                         self.data_home / "com.vornelda.desktop.beta" / "ocr-venv" / "bin" / "python")
        pip = [c for c in calls if c["argv"][:3] == ["-m", "pip", "install"]]
        self.assertEqual(len(pip), 1, "pip runs once on a fresh data folder")

    def test_setup_progress_reached_the_page(self):
        progress = json.loads(self.app.driver.execute("return JSON.stringify(window.__e2e.progress)"))
        self.assertTrue(progress, "no setup-progress event reached the page")
        for event in progress:
            self.assertEqual(list(event), PROGRESS_KEYS)
            self.assertNotEqual(event["state"], "failed", event)

        phases = []
        for event in progress:
            if not phases or phases[-1] != event["phase"]:
                phases.append(event["phase"])
        self.assertEqual(phases, ["runtime", "venv", "models", "verify"])

        downloads = [e for e in progress if e["state"] == "downloading"]
        archive_size = int(self.engine.env["VORNELDA_PYTHON_SIZE"])
        for total in [archive_size] + [size for _, size in MODELS.values()]:
            mine = [e for e in downloads if e["bytes_total"] == total]
            self.assertTrue(mine, f"no downloading event for {total} bytes")
            self.assertEqual(mine[-1]["bytes_downloaded"], total)

        messages = [e["message"] for e in progress if e["phase"] == "venv"]
        self.assertIn("Collecting rapidocr==3.8.1", messages, "pip's lines are reported")
        self.assertEqual(progress[-1], {"phase": "verify", "message": "RapidOCR engine is ready", "percent": 100,
                                        "state": "ready", "bytes_downloaded": None, "bytes_total": None,
                                        "detail": None})

        statuses = json.loads(self.app.driver.execute("return JSON.stringify(window.__e2e.status)"))
        self.assertTrue(any(s["ready"] and s["ocr_ready"] for s in statuses),
                        "no local-ocr-status event reported the engine ready")
        for record in statuses:
            self.assertEqual(list(record), STATUS_KEYS)

    # --- recognition -----------------------------------------------------------------------
    def test_recognize_slides_and_erase_their_text(self):
        for index in (0, 2):  # dark text on light, light text on dark
            with self.subTest(slide=index):
                image = slides.render_slide(index)
                result = self.recognize(image, f"slide-{index + 1}.png")
                self.assert_slide_read(index, result)

                data_url = result["pages"][0].get("erasedBackground", "")
                prefix = "data:image/png;base64,"
                self.assertTrue(data_url.startswith(prefix), data_url[:40])
                erased = Image.open(io.BytesIO(base64.b64decode(data_url[len(prefix):])))
                self.assertEqual(erased.size, image.size)
                if index == 0:
                    OUT_DIR.mkdir(parents=True, exist_ok=True)
                    erased.save(OUT_DIR / "engine-erased-slide-1.png")
                background = slides.SLIDES[index][0]
                for text, _, box in drawn_boxes(index):
                    self.assertGreater(off_background_share(image, box, background), 0.05,
                                       f"{text!r}: the fixture must have text there")
                    self.assertLess(off_background_share(erased, box, background), 0.01,
                                    f"{text!r}: text left in the erased background")

    def test_killed_sidecar_is_restarted_by_the_next_request(self):
        before = self.sidecar_of(self.status(self.app))
        os.kill(before.pid, signal.SIGKILL)
        wait_until(lambda: not any(s.pid == before.pid for s in find_sidecars(self.data_home)), WAIT,
                   what="the killed sidecar to die")

        result = self.recognize(slides.render_slide(1), "after-kill.png")
        self.assert_slide_read(1, result)

        status = self.status(self.app)
        self.assertTrue(status["ready"] and status["ocr_ready"], status)
        after = self.sidecar_of(status)
        self.assertNotEqual(after.pid, before.pid)
        self.assertNotEqual(after.token, before.token, "a new sidecar gets a new token")
        # The restart reaps the killed process: no zombie is left behind.
        wait_until(lambda: not Path(f"/proc/{before.pid}").exists(), WAIT,
                   what="the killed sidecar to be reaped (no zombie left)")
        self.app.screenshot("engine-after-restart")

    # --- a big page (its figures are recorded; speed is the benchmark's business) ---------------
    def test_a_10_mb_page_and_its_megabytes_of_answer_pass_through_the_app_whole(self):
        # A noisy, upscaled slide: about 10 MB of PNG that the engine still reads.
        page = slides.render_slide(0).resize((3400, 1912), Image.BICUBIC)
        noise = np.random.default_rng(7).integers(-6, 7, (1912, 3400, 3))
        page = Image.fromarray(np.clip(np.asarray(page, dtype=np.int16) + noise, 0, 255).astype(np.uint8))
        encoded = png_base64(page, compress_level=1)
        self.assertGreater(len(base64.b64decode(encoded)), 9_500_000)
        self.app.driver.execute("(window.__e2e.pages = window.__e2e.pages || {})[arguments[0]] = arguments[1]",
                                "big.png", encoded)
        body = json.dumps({"erasureMode": "standard", "file": encoded, "fileType": 1, "filename": "big.png"},
                          separators=(",", ":")).encode()
        expected = [normalise(t) for t, *_ in slides.SLIDES[0][1]]

        def direct() -> float:
            sidecar = self.sidecar_of(self.status(self.app))
            request = urllib.request.Request(f"http://127.0.0.1:{sidecar.port}/ocr", data=body, headers={
                "Content-Type": "application/json", "X-Vornelda-Token": sidecar.token})
            started = time.perf_counter()
            with urllib.request.urlopen(request, timeout=300) as response:
                answer = json.loads(response.read())
            took = (time.perf_counter() - started) * 1000
            self.assertEqual([normalise(l["content"]) for l in answer["pages"][0]["lines"]], expected)
            return took

        def through_the_app() -> float:
            answer = self.app.driver.execute_async(TIMED_RECOGNIZE_SCRIPT, "big.png")
            self.assertTrue(answer.get("ok"), answer.get("error"))
            self.assertEqual([normalise(t) for t in answer["lines"]], expected)
            # Megabytes of answer reach the page whole (they travel by another road than small ones).
            prefix = "data:image/png;base64,"
            self.assertTrue(answer["erased"].startswith(prefix), answer["erased"][:40])
            self.assertGreater(len(answer["erased"]), 1 << 20)
            erased = Image.open(io.BytesIO(base64.b64decode(answer["erased"][len(prefix):], validate=True)))
            erased.load()
            self.assertEqual(erased.size, page.size)
            return answer["ms"]

        sidecar_ms, app_ms = [], []
        for _ in range(2):
            sidecar_ms.append(direct())
            app_ms.append(through_the_app())
        overhead = statistics.median(app_ms) - statistics.median(sidecar_ms)
        figures = {"page_png_bytes": len(base64.b64decode(encoded)), "request_body_bytes": len(body),
                   "sidecar_direct_ms": [round(v) for v in sidecar_ms],
                   "through_app_ms": [round(v) for v in app_ms], "overhead_ms": round(overhead)}
        record_measurement("recognize_10mb", figures)

    def test_warm_start_on_a_provisioned_data_folder(self):
        downloads_before = len(self.engine.requests())
        calls_before = len(self.engine.python_calls())
        second = AppSession(env=self.engine.env, name="engine-warm")
        with second:
            # From the moment WebDriver is asked to launch the executable (X server and driver
            # are up by then).
            launched = second.started_at
            second.wait_for_bridge()
            page_ms = (time.time() - launched) * 1000
            status = self.wait_ready(second)
            ready_ms = (time.time() - launched) * 1000
            self.assertEqual((status["model"], status["runtime"]), ("PP-OCRv5 mobile", "RapidOCR via ONNXRuntime"))
            sidecar = self.sidecar_of(status)
            second.screenshot("engine-warm-start")
        new_calls = self.engine.python_calls()[calls_before:]
        record_measurement("warm_start", {"launch_to_bridge_ms": round(page_ms), "launch_to_ready_ms": round(ready_ms)})

        self.assertEqual(len(self.engine.requests()), downloads_before, "a warm start downloads nothing")
        self.assertFalse([c for c in new_calls if c["argv"][:2] in (["-m", "pip"], ["-m", "venv"])],
                         "a warm start neither creates the environment nor runs pip")
        # The sidecar of a closed application does not outlive it.
        wait_until(lambda: process_gone(sidecar.pid), WAIT, what="the closed application's sidecar to exit")


def process_gone(pid: int) -> bool:
    """True once the process has exited (a zombie that its parent has not reaped yet counts)."""
    try:
        return Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0] == "Z"
    except (OSError, IndexError):
        return True


def record_measurement(name: str, figures: dict) -> None:
    """Keeps the figures of this run in tests/e2e/out/engine-measurements.json and shows them."""
    OUT_DIR.mkdir(parents=True, exist_ok=True)
    path = OUT_DIR / "engine-measurements.json"
    try:
        recorded = json.loads(path.read_text())
    except (OSError, ValueError):
        recorded = {}
    recorded[name] = figures
    path.write_text(json.dumps(recorded, indent=2) + "\n")
    print(f"\n[measure] {name}: {json.dumps(figures)}", flush=True)


if __name__ == "__main__":
    unittest.main()
