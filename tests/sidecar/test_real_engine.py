"""server.py on the real engine: RapidOCR 3.8.1 on ONNX Runtime from the locked requirements,
in a CPython 3.12 venv, with real PP-OCRv5 models (tests/fixtures/real_engine.py), reading
rendered pages whose text, places and colours are known (tests/fixtures/real_pages.py).

The venv and the models are built once into a cache outside the repository; a missing
prerequisite (pyenv's CPython 3.12, PyPI, a Debian library) fails these tests with its name.
"""

from __future__ import annotations

import base64
import io
import json
import os
import subprocess
import unittest

from tests.fixtures import real_engine, real_pages
from tests.sidecar import erasure_pages
from tests.sidecar.support import SIDECAR_DIR, Sidecar, colour_distance

# The first run on these pages read five of six pages without a single error and the page
# turned by 6 degrees with one stray character ("/" before "region": 0.010). A word lost or
# misread on the Latin page (about 95 characters) costs at least 0.02, so upright pages allow
# less than that; the turned page gets twice as much room for stray marks at its edges.
MAX_CER = {"rotated": 0.04}
MAX_CER_UPRIGHT = 0.015
# The detector's boxes take in ascenders, descenders and a margin the drawn ink lacks: the first
# run was within 10 px of the ink on every side for 28-72 px fonts.
BOX_TOLERANCE_FONT_SHARE = 0.25
BOX_TOLERANCE_PX = 4
# The first run's colours were within 15 levels (the turned page's resampled edges).
MAX_COLOUR_DISTANCE = 32


def start_real_sidecar(cls, extra_env: dict | None = None) -> dict:
    """Starts server.py on the real engine as the class's sidecar (stopped with the class) and
    gives its health answer once it is ready."""
    models = real_engine.real_models()
    cls.sidecar = Sidecar(python=str(real_engine.real_venv()), model_env=real_engine.sidecar_model_env(models),
                          extra_env=extra_env)
    cls.addClassCleanup(cls.sidecar.stop)
    return cls.sidecar.wait_ready(timeout=180)


class RealEngineTest(unittest.TestCase):
    pages: list
    answers: dict
    erased_answers: dict

    @classmethod
    def setUpClass(cls) -> None:
        cls.health = start_real_sidecar(cls, {"VORNELDA_OCR_STAGE_TIMES": "1"})
        cls.pages = [make() for make in real_pages.PAGES]
        cls.answers, cls.erased_answers = {}, {}
        cls.stage_ms = {}
        for page in cls.pages:
            cls.answers[page.name] = cls.recognise(real_pages.png_bytes(page.image))
            cls.stage_ms[page.name] = cls.last_stage_ms
            erased = cls.answers[page.name]["erasedBackground"]
            cls.erased_answers[page.name] = cls.recognise(decode_data_url(erased))

    @classmethod
    def recognise(cls, png: bytes) -> dict:
        status, body = cls.sidecar.ocr(png, erasure_mode="standard")
        if status != 200:
            raise AssertionError(f"/ocr answered {status}: {body[:300]!r}")
        answer = json.loads(body)
        cls.last_stage_ms = answer.get("stageMs")
        return answer["pages"][0]

    def test_health_names_the_real_engine(self):
        self.assertEqual(self.health["status"], "ok")
        self.assertEqual((self.health["model"], self.health["modelType"], self.health["provider"],
                          self.health["runtime"]), ("PP-OCRv5", "mobile", "RapidOCR", "ONNXRuntime"))

    def test_stage_times_name_the_engine_stages(self):
        stages = self.stage_ms["latin"]
        self.assertEqual(list(stages), ["decoding", "engine", "detection", "classification", "recognition",
                                        "colour", "erasure", "png"])
        self.assertGreater(stages["detection"], 0.0)
        self.assertLessEqual(stages["detection"] + stages["classification"] + stages["recognition"],
                             stages["engine"] + 0.2)  # each rounded to 0.1 ms

    def test_recognised_text(self):
        for page in self.pages:
            with self.subTest(page=page.name):
                lines = self.answers[page.name]["lines"]
                cer = real_pages.character_error_rate(lines, page.lines)
                limit = MAX_CER.get(page.name, MAX_CER_UPRIGHT)
                self.assertLessEqual(cer, limit, [l["content"] for l in lines])
                if not page.lines:
                    self.assertEqual(lines, [])

    def test_cjk_runs_are_single_characters_that_spell_the_line(self):
        lines = self.answers["cjk"]["lines"]
        self.assertTrue(lines)
        for line in lines:
            runs = line.get("runs")
            self.assertTrue(runs, line)
            self.assertEqual([r["text"] for r in runs], list(line["content"]))

    def test_runs_spell_their_line_exactly(self):
        for page in self.pages:
            for line in self.answers[page.name]["lines"]:
                with self.subTest(page=page.name, line=line["content"]):
                    if "runs" in line:
                        self.assertEqual("".join(r["text"] for r in line["runs"]), line["content"])

    def test_box_positions(self):
        for page in self.pages:
            groups = real_pages.assign(self.answers[page.name]["lines"], page.lines)
            for truth, group in zip(page.lines, groups):
                with self.subTest(page=page.name, line=truth.text):
                    self.assertTrue(group, "nothing was read on this line")
                    boxes = [l["boundingBox"] for l in group]
                    got = (min(b["x"] for b in boxes), min(b["y"] for b in boxes),
                           max(b["x"] + b["width"] for b in boxes),
                           max(b["y"] + b["height"] for b in boxes))
                    tolerance = BOX_TOLERANCE_FONT_SHARE * truth.font_px + BOX_TOLERANCE_PX
                    for edge, (g, w) in zip(("left", "top", "right", "bottom"),
                                            zip(got, truth.bounds())):
                        self.assertLessEqual(abs(g - w), tolerance, f"{edge}: {got} vs {truth.bounds()}")

    def test_text_colour(self):
        for page in self.pages:
            groups = real_pages.assign(self.answers[page.name]["lines"], page.lines)
            for truth, group in zip(page.lines, groups):
                for line in group:
                    with self.subTest(page=page.name, line=line["content"]):
                        self.assertIn("color", line)
                        got = tuple(int(line["color"][i:i + 2], 16) for i in (1, 3, 5))
                        self.assertLessEqual(colour_distance(got, truth.colour), MAX_COLOUR_DISTANCE,
                                             f"{line['color']} vs {truth.colour}")

    def assert_erased(self, names):
        for page in self.pages:
            if page.name not in names:
                continue
            with self.subTest(page=page.name):
                again = self.erased_answers[page.name]
                self.assertEqual([l["content"] for l in again["lines"]], [])
                self.assertEqual((again["width"], again["height"]), page.image.size)

    def test_erased_background_keeps_no_readable_text(self):
        self.assert_erased({"latin", "cjk", "rotated", "empty", "coloured", "photo"})


class RealEngineSlidePagesTest(unittest.TestCase):
    """Slides as themes draw them (titles on bars barely taller than their text, block headers,
    a footer bar, gradient bars, a line running off its bar, small print), read and erased by
    the real engine through server.py, against the same pages drawn without their text."""

    # At most this share of the pixels inside the erased boxes more than 40/255 off the page
    # drawn without text; at most this share of the text's pixels left.
    MAX_BOX_OFF = 0.01
    MAX_RESIDUAL = 0.02

    @classmethod
    def setUpClass(cls) -> None:
        import numpy as np
        from PIL import Image

        start_real_sidecar(cls)
        cls.pages = {name: make() for name, make in erasure_pages.BAR_PAGES.items()}
        cls.answers, cls.erased, cls.again = {}, {}, {}
        for name, page in cls.pages.items():
            cls.answers[name] = RealEngineTest.recognise.__func__(cls, real_pages.png_bytes(Image.fromarray(page.with_text)))
            png = decode_data_url(cls.answers[name]["erasedBackground"])
            cls.erased[name] = np.asarray(Image.open(io.BytesIO(png)).convert("RGB"))
            cls.again[name] = RealEngineTest.recognise.__func__(cls, png)

    def test_erased_boxes_come_back_as_the_page_without_text(self):
        for name, page in self.pages.items():
            lines = erasure_pages.answered_lines(self.answers[name])
            figures = erasure_pages.figures(page, lines, self.erased[name])
            with self.subTest(page=name, figures=figures):
                self.assertTrue(erasure_pages.found_boxes(page, lines))
                self.assertLessEqual(figures["box_off"], self.MAX_BOX_OFF)
                self.assertLessEqual(figures["residual"], self.MAX_RESIDUAL)
                self.assertEqual(figures["outside_changed"], 0.0)

    def test_no_readable_word_is_left(self):
        # The gap a block draws between its header and its body reads as a dash on the page
        # without text as well; a word has letters or digits.
        for name in self.pages:
            with self.subTest(page=name):
                words = [l["content"] for l in self.again[name]["lines"]
                         if any(c.isalnum() for c in l["content"])]
                self.assertEqual(words, [])

    def test_text_colours_are_the_inks(self):
        colours = {name: erasure_pages.colour_figures(page, self.answers[name])
                   for name, page in self.pages.items()}
        every = [c for found in colours.values() for c in found]
        self.assertEqual(len(every), sum(len(p.text_boxes) for p in self.pages.values()))
        for name, found in colours.items():
            for colour in found:
                if colour["on_bar"]:
                    with self.subTest(page=name, title=colour):
                        self.assertTrue(colour["within"])
        self.assertGreaterEqual(sum(c["within"] for c in every), 0.95 * len(every), every)


# Builds the engine as the sidecar does and reports the thread settings of the three ONNX
# Runtime sessions the package made (None where a setting is absent).
SESSION_SETTINGS = r"""
import json, sys
sys.path.insert(0, sys.argv[1])
from vornelda_ocr.engines import RapidEngine
from vornelda_ocr.settings import load_settings
keys = sys.argv[2:]
ocr = RapidEngine(load_settings())._engine
found = {}
for stage, part in (("detection", ocr.text_det), ("classification", ocr.text_cls), ("recognition", ocr.text_rec)):
    options = part.session.session.get_session_options()
    settings = {}
    for key in keys:
        try:
            settings[key] = options.get_session_config_entry(key)
        except Exception:
            settings[key] = None
    found[stage] = {"config": settings, "intra_op_num_threads": options.intra_op_num_threads}
print(json.dumps(found))
"""


class RealEngineSmallPrintTest(unittest.TestCase):
    """Small print on full-HD slides (12-16 px footers, axis labels, table cells, captions) is
    read: detection works on the whole page. Reduced before detection (a longest side of 1600
    or less, which would save a third of detection's time) the engine loses some of it; the
    engine benchmark's detection-limit figures give how much."""

    SMALL_PX = 16
    MAX_LOST = 1  # lines read with half or more of their characters wrong
    MAX_MEAN_ERROR = 0.04

    @classmethod
    def setUpClass(cls) -> None:
        start_real_sidecar(cls)
        cls.pages = [make() for make in real_pages.SMALL_TEXT_PAGES]
        cls.answers = {page.name: RealEngineTest.recognise.__func__(cls, real_pages.png_bytes(page.image))
                       for page in cls.pages}

    def test_small_print_on_full_hd_slides_is_read(self):
        rates = []
        for page in self.pages:
            self.assertGreaterEqual(page.image.size[0], 1920, page.name)
            readings = real_pages.line_readings(self.answers[page.name]["lines"], page.lines)
            for truth, (rate, got) in zip(page.lines, readings):
                if truth.font_px <= self.SMALL_PX:
                    rates.append((rate, page.name, truth.text, got))
        self.assertGreaterEqual(len(rates), 60, "the corpus's small lines")
        lost = [r for r in rates if r[0] >= 0.5]
        self.assertLessEqual(len(lost), self.MAX_LOST, lost)
        mean = sum(r[0] for r in rates) / len(rates)
        self.assertLessEqual(mean, self.MAX_MEAN_ERROR, [r for r in rates if r[0]])


def engine_env() -> dict:
    env = {name: value for name, value in os.environ.items() if not name.startswith("VORNELDA_")}
    env.update(real_engine.sidecar_model_env(real_engine.real_models()), VORNELDA_OCR_PORT="1")
    return env


class RealEngineSessionsTest(unittest.TestCase):
    def test_every_session_waits_for_work_without_spinning(self):
        keys = ["session.intra_op.allow_spinning", "session.inter_op.allow_spinning"]
        done = subprocess.run([str(real_engine.real_venv()), "-c", SESSION_SETTINGS, SIDECAR_DIR, *keys],
                              env=engine_env(), capture_output=True, text=True, timeout=300)
        self.assertEqual(done.returncode, 0, done.stderr[-2000:])
        found = json.loads(done.stdout.strip().splitlines()[-1])
        self.assertEqual(sorted(found), ["classification", "detection", "recognition"])
        for stage, settings in found.items():
            with self.subTest(stage=stage):
                self.assertEqual(settings["config"], {key: "0" for key in keys})
                # The thread count stays the runtime's own choice (one per core).
                self.assertEqual(settings["intra_op_num_threads"], 0)


def decode_data_url(url: str) -> bytes:
    header, _, data = url.partition(",")
    assert header == "data:image/png;base64", header
    return base64.b64decode(data)


if __name__ == "__main__":
    unittest.main()
