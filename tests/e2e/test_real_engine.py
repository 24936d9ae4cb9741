"""First launch for real: the application provisions the real OCR engine and converts a PDF.

The runtime archive links the machine's CPython 3.12 (pyenv), the application's pip installs
sidecar/requirements-base.txt from PyPI (its downloads kept between runs in the tests' cache
folder through PIP_CACHE_DIR), the served models are real PP-OCRv5 files, the application
verifies them with its own verification program and starts the real server.py. Then a
two-page PDF with a real text layer becomes a presentation whose text boxes must say what the
PDF says (as pdftotext reads it).

A missing prerequisite (pyenv's CPython 3.12, PyPI, pdftotext) fails the test with its name.
"""

from __future__ import annotations

import json
import re
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

from tests.e2e import test_conversion as conversion
from tests.e2e.engine_env import EngineEnvironment, find_sidecars, wait_until
from tests.e2e.harness import WAIT, AppSession, SharedAppTest, require_program
from tests.e2e.pptx_reader import read_pptx, reading_order
from tests.fixtures import real_engine
from tests.fixtures.real_pages import edit_distance, squeeze

# A cold pip cache downloads about 100 MB from PyPI; a loaded 2-core machine then needs minutes.
FIRST_LAUNCH_TIMEOUT = 1200
CONVERT_TIMEOUT = 600
# The first run read both pages without an error; one misread letter in the ~110 letters of a
# page stays under this, a lost word does not.
MAX_CER = 0.02
SETUP_FAILED = r"(OCR engine setup failed|OCR model setup failed|RapidOCR verification failed|Failed to start)"

# (text, font size in points, baseline y from the bottom) per page of a 960 x 540 pt PDF.
PDF_PAGES = [
    [("Annual Planning Meeting", 44, 430), ("Budget review and hiring plan", 30, 330),
     ("Owners confirm dates by Friday", 26, 260)],
    [("Product Roadmap", 44, 430), ("Launch the mobile app in spring", 30, 330),
     ("Support tickets fell by half", 26, 260)],
]


def write_text_pdf(path: Path, pages=PDF_PAGES) -> Path:
    """A PDF whose pages carry real text (Helvetica), not pictures of it."""
    objects: list[bytes] = []
    kids = []
    font_id = 3
    objects.append(b"<< /Type /Catalog /Pages 2 0 R >>")
    objects.append(b"")  # the page tree, filled in below
    objects.append(b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>")
    for lines in pages:
        ops = [b"0.1 0.15 0.3 rg"]
        for text, size, y in lines:
            escaped = text.replace("\\", "\\\\").replace("(", "\\(").replace(")", "\\)")
            ops.append(f"BT /F1 {size} Tf 72 {y} Td ({escaped}) Tj ET".encode("latin-1"))
        stream = b"\n".join(ops)
        objects.append(b"<< /Length %d >>\nstream\n" % len(stream) + stream + b"\nendstream")
        content_id = len(objects)
        objects.append(b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 960 540] "
                       b"/Resources << /Font << /F1 %d 0 R >> >> /Contents %d 0 R >>" % (font_id, content_id))
        kids.append(len(objects))
    objects[1] = b"<< /Type /Pages /Kids [%s] /Count %d >>" % (
        b" ".join(b"%d 0 R" % k for k in kids), len(kids))
    out = bytearray(b"%PDF-1.4\n")
    offsets = []
    for number, body in enumerate(objects, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % number + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    out += b"".join(b"%010d 00000 n \n" % o for o in offsets)
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
    path.write_bytes(bytes(out))
    return path


def pdf_page_text(pdf: Path, page: int) -> str:
    done = subprocess.run([require_program("pdftotext"), "-f", str(page), "-l", str(page), str(pdf), "-"],
                          capture_output=True, text=True, check=True)
    return done.stdout


def wait_engine_ready(app: AppSession, timeout: float) -> dict:
    """The engine status once it reads ready; fails at once when set-up failed."""
    last = {}

    def ready():
        nonlocal last
        answer = app.invoke("local_ocr_status", {})
        if not answer.get("ok"):
            raise AssertionError(f"local_ocr_status was rejected: {answer.get('error')}")
        last = answer["value"]
        if re.match(SETUP_FAILED, last.get("message", "")):
            raise AssertionError(f"the engine did not start: {last['message']}")
        return last if last.get("ready") and last.get("ocr_ready") else None

    try:
        return wait_until(ready, timeout, interval=1.0, what="the real engine to read ready")
    except AssertionError as error:
        raise AssertionError(f"{error}; last status {json.dumps(last)}") from None


class RealFirstLaunchTest(SharedAppTest):
    # Driving the workspace exactly as the conversion tests do.
    open_workspace = conversion.ConversionEndToEnd.open_workspace
    find = conversion.ConversionEndToEnd.find
    click_button = conversion.ConversionEndToEnd.click_button
    drop_files = conversion.ConversionEndToEnd.drop_files
    toasts = conversion.ConversionEndToEnd.toasts
    wait_toast = conversion.ConversionEndToEnd.wait_toast
    screenshot = conversion.ConversionEndToEnd.screenshot

    @classmethod
    def setUpClass(cls):
        cls.tmp = Path(tempfile.mkdtemp(prefix="vornelda-real-first-launch-"))
        cls.addClassCleanup(shutil.rmtree, cls.tmp, True)
        cls.data_home = cls.tmp / "data"
        cls.pdf = write_text_pdf(cls.tmp / "plan.pdf")
        cls.engine = cls.enterClassContext(EngineEnvironment(data_home=cls.data_home, real=True))
        cls.start_shared_app(AppSession(env=cls.engine.env, binary=cls.engine.binary, name="real-first-launch"))
        cls.ready_status = cls.last_ready_status
        cls.cache_pptx = cls.app.tmp / "cache" / conversion.IDENTIFIER / "pptx"

    @classmethod
    def app_started(cls):
        cls.app.wait_for_bridge()
        cls.last_ready_status = wait_engine_ready(cls.app, FIRST_LAUNCH_TIMEOUT)

    def test_first_launch_provisions_and_starts_the_real_engine(self):
        status = self.ready_status
        self.assertEqual((status["model"], status["runtime"]), ("PP-OCRv5 mobile", "RapidOCR via ONNXRuntime"))
        self.assertTrue(status["venv_ready"] and status["rapid_ready"])
        port = int(status["url"].rsplit(":", 1)[1])
        sidecars = [s for s in find_sidecars(self.data_home) if s.port == port]
        self.assertEqual(len(sidecars), 1, sidecars)
        venv_python = self.data_home / conversion.IDENTIFIER / "ocr-venv" / "bin" / "python"
        self.assertEqual(Path(f"/proc/{sidecars[0].pid}/exe").resolve(), venv_python.resolve())
        # What the application's pip installed is the lock, to the version.
        installed = subprocess.run([str(venv_python), "-m", "pip", "freeze", "--all"],
                                   capture_output=True, text=True, check=True).stdout
        locked = re.findall(r"^([A-Za-z0-9_.-]+==[^\s\\]+)", real_engine.REQUIREMENTS.read_text(), re.M)
        normalise = lambda pin: pin.lower().replace("_", "-")  # noqa: E731
        self.assertLessEqual({normalise(p) for p in locked},
                             {normalise(p) for p in installed.split()}, installed)

    def convert(self, workspace: str, file: Path, kind: str, screenshot: str, loaded: str | None = None) -> Path:
        """Drops the file on the workspace, converts it and answers the presentation made."""
        self.open_workspace(workspace)
        self.drop_files([file], [kind])
        if loaded:
            self.wait_toast(loaded, timeout=2 * WAIT)
        before = set(self.cache_pptx.glob("*.pptx")) if self.cache_pptx.is_dir() else set()
        self.app.wait_for(
            "const b = document.evaluate(arguments[0], document, null, 9, null).singleNodeValue;"
            "return b && !b.disabled", 2 * WAIT, "//button[normalize-space(.)='Convert to PowerPoint']")
        self.click_button("Convert to PowerPoint")
        self.app.wait_for(
            "return document.body.innerText.includes('Open in Office') || "
            "(window.__toasts || []).some((t) => t.type === 'error')", CONVERT_TIMEOUT)
        self.assertEqual([t["text"] for t in self.toasts() if t["type"] == "error"], [])
        self.screenshot(screenshot)
        produced = sorted(set(self.cache_pptx.glob("*.pptx")) - before)
        self.assertEqual(len(produced), 1, produced)
        return produced[0]

    def test_a_two_page_pdf_becomes_slides_that_say_what_the_pdf_says(self):
        deck = read_pptx(self.convert("pdf", self.pdf, "application/pdf", "real-engine-pdf-converted",
                                      loaded="Loaded 2 pages from PDF"))
        self.assertEqual(len(deck.slides), 2)
        for number, slide in enumerate(deck.slides, 1):
            with self.subTest(page=number):
                want = squeeze(pdf_page_text(self.pdf, number)).casefold()
                self.assertTrue(want, "pdftotext found no text on the page")
                got = squeeze("".join(b.text for b in reading_order(slide.text_boxes))).casefold()
                cer = edit_distance(got, want) / len(want)
                self.assertLessEqual(cer, MAX_CER, f"slide says {got!r}, the PDF {want!r}")

    def test_titles_on_bars_keep_their_bars_and_their_own_colours(self):
        import io

        import numpy as np
        from PIL import Image

        from tests.sidecar import erasure_pages

        page = erasure_pages.bar_titles_page()
        png = self.tmp / "bar-titles.png"
        Image.fromarray(page.with_text).save(png)
        (slide,) = read_pptx(self.convert("images", png, "image/png", "real-engine-bar-titles-converted")).slides
        (background,) = slide.pictures
        erased = np.asarray(Image.open(io.BytesIO(background.data)).convert("RGB")).astype(int)
        self.assertEqual(erased.shape, page.without_text.shape)
        runs = [run for box in slide.text_boxes for run in box.runs if run[0].strip()]
        for (x0, y0, x1, y1), truth, colour in zip(page.text_boxes, page.texts, page.colours):
            with self.subTest(text=truth):
                # The bar (or the page) under the text comes back as drawn...
                off = np.abs(erased[y0:y1, x0:x1] - page.without_text[y0:y1, x0:x1].astype(int)).max(axis=2)
                self.assertLessEqual(float((off > 40).mean()), 0.01)
                # ...and its words on the slide have the ink's colour, not the bar's.
                words = [(t, c) for t, c in runs if t.strip() and t.strip() in truth.split()]
                self.assertGreaterEqual(len(words), len(truth.split()) // 2, f"{truth!r} in {runs}")
                for word, value in words:
                    got = tuple(int(value[i:i + 2], 16) for i in (0, 2, 4))
                    self.assertLessEqual(max(abs(g - w) for g, w in zip(got, colour)), 48,
                                         f"{word!r}: #{value} for {colour}")

if __name__ == "__main__":
    unittest.main()
