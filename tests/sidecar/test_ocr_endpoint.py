"""POST /ocr on the real server.py, recognising a rendered slide with the test engine."""

from __future__ import annotations

import json
import struct
import unittest
import zlib

from tests.sidecar.support import (
    SharedSidecarTest, Sidecar,
    SLIDE_BACKGROUND, SLIDE_DARK_BAND, SLIDE_DARK_TOP, SLIDE_TEXT, colour_distance,
    decode_data_url, hex_to_rgb, png_bytes, render_slide,
)


def png_claiming_size(width: int, height: int) -> bytes:
    """A tiny, well-formed PNG header that claims an enormous picture."""
    def chunk(kind: bytes, data: bytes) -> bytes:
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    ihdr = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr)
            + chunk(b"IDAT", zlib.compress(b"\x00" * 16)) + chunk(b"IEND", b""))


class RecognitionTest(SharedSidecarTest):
    @classmethod
    def setUpClass(cls) -> None:
        super().setUpClass()
        cls.slide = render_slide()
        status, body = cls.sidecar.ocr(png_bytes(cls.slide), filename="../../etc/passwd")
        cls.status = status
        cls.body = body
        cls.result = json.loads(body) if status == 200 else None

    def setUp(self) -> None:
        self.assertEqual(self.status, 200, self.body[:300])
        self.page = self.result["pages"][0]

    def line_for(self, text: str) -> dict:
        for line in self.page["lines"]:
            if line["content"] == text:
                return line
        self.fail(f"no line {text!r} in {[l['content'] for l in self.page['lines']]}")

    def test_answer_has_the_page_in_the_shape_the_application_reads(self) -> None:
        self.assertEqual(list(self.result), ["status", "pages"])
        self.assertEqual(self.result["status"], "ok")
        self.assertEqual(len(self.result["pages"]), 1)
        self.assertEqual((self.page["width"], self.page["height"]), (1280, 720))
        self.assertEqual([l["content"] for l in self.page["lines"]], [t[0] for t in SLIDE_TEXT])
        for line in self.page["lines"]:
            self.assertGreaterEqual(line["confidence"], 0.25)
            self.assertLessEqual(line["confidence"], 1.0)
            self.assertEqual(set(line["boundingBox"]), {"x", "y", "width", "height"})
            self.assertEqual(len(line["boundingPolygon"]), 4)
            self.assertRegex(line["color"], r"^#[0-9A-F]{6}$")
            # The runs spell the line exactly, so a slide built from them reads the same.
            self.assertEqual("".join(r["text"] for r in line["runs"]), line["content"])
            for run in line["runs"]:
                self.assertRegex(run["color"], r"^#[0-9A-F]{6}$")
                self.assertEqual(set(run["boundingBox"]), {"x", "y", "width", "height"})

    def test_boxes_are_in_pixels_of_the_submitted_image(self) -> None:
        from PIL import ImageDraw

        draw = ImageDraw.Draw(self.slide.copy())
        for text, origin, size, bold, _ in SLIDE_TEXT:
            from tests.sidecar.support import font
            left, top, right, bottom = draw.textbbox(origin, text, font=font(size, bold))
            box = self.line_for(text)["boundingBox"]
            with self.subTest(text=text):
                self.assertAlmostEqual(box["x"], left, delta=6)
                self.assertAlmostEqual(box["y"], top, delta=6)
                self.assertAlmostEqual(box["x"] + box["width"], right, delta=6)
                self.assertAlmostEqual(box["y"] + box["height"], bottom, delta=6)

    def test_colour_is_the_text_colour_not_the_background(self) -> None:
        # Dark blue and red on light, near-white on dark.
        for text, _, _, _, colour in SLIDE_TEXT:
            line = self.line_for(text)
            with self.subTest(text=text):
                self.assertLessEqual(colour_distance(hex_to_rgb(line["color"]), colour), 12, line["color"])
                for run in line["runs"]:
                    self.assertLessEqual(colour_distance(hex_to_rgb(run["color"]), colour), 12, run)

    def test_standard_erasure_removes_the_text_and_keeps_the_rest(self) -> None:
        import numpy as np

        erased = decode_data_url(self.page["erasedBackground"])
        self.assertEqual(erased.shape, (720, 1280, 3))
        original = np.asarray(self.slide)
        for line in self.page["lines"]:
            box = line["boundingBox"]
            x, y, w, h = box["x"], box["y"], box["width"], box["height"]
            region = erased[y:y + h, x:x + w].reshape(-1, 3).astype(int)
            background = SLIDE_DARK_BAND if y >= SLIDE_DARK_TOP else SLIDE_BACKGROUND
            with self.subTest(line=line["content"]):
                # The original region did hold text...
                before = np.abs(original[y:y + h, x:x + w].reshape(-1, 3).astype(int) - background).max()
                self.assertGreater(before, 100)
                # ...and no pixel of it is left: every pixel is background again.
                self.assertLessEqual(int(np.abs(region - background).max()), 8)
        # Far from any text the page is untouched.
        self.assertTrue((erased[300:440, 800:1270] == original[300:440, 800:1270]).all())
        self.assertTrue((erased[620:720, 600:1280] == original[620:720, 600:1280]).all())


class StageTimesTest(unittest.TestCase):
    """With VORNELDA_OCR_STAGE_TIMES=1 (the engine benchmark) an answer also tells how long each
    stage of its page took; the page itself is the same."""

    def test_the_answer_carries_the_time_of_each_stage(self) -> None:
        sidecar = Sidecar(extra_env={"VORNELDA_OCR_STAGE_TIMES": "1"})
        self.addCleanup(sidecar.stop)
        sidecar.wait_ready()
        status, body = sidecar.ocr(png_bytes(render_slide()))
        self.assertEqual(status, 200, body[:300])
        answer = json.loads(body)
        self.assertEqual(list(answer), ["status", "pages", "stageMs"])
        self.assertEqual([l["content"] for l in answer["pages"][0]["lines"]], [t[0] for t in SLIDE_TEXT])
        stages = answer["stageMs"]
        self.assertEqual(list(stages), ["decoding", "engine", "colour", "erasure", "png"])
        for stage, ms in stages.items():
            self.assertIsInstance(ms, float, stage)
            self.assertGreaterEqual(ms, 0.0, stage)


class BadInputTest(SharedSidecarTest):
    def post(self, payload) -> tuple:
        body = payload if isinstance(payload, bytes) else json.dumps(payload).encode()
        return self.sidecar.request("POST", "/ocr", body)

    def test_bad_requests_get_a_4xx_with_a_short_plain_text(self) -> None:
        import base64

        def b64(data: bytes) -> str:
            return base64.b64encode(data).decode()

        cases = [
            ("not json", b"{file:", 400, "not valid JSON"),
            ("not an object", [1, 2], 400, "JSON object"),
            ("no file", {"filename": "a.png", "fileType": 1}, 400, "no image"),
            ("file not text", {"file": 12, "fileType": 1}, 400, "no image"),
            ("empty file", {"file": "", "fileType": 1}, 400, "empty"),
            ("invalid base64", {"file": "@@@not*base64", "fileType": 1}, 400, "base64"),
            ("truncated base64", {"file": "iVBORw0KGgo", "fileType": 1}, 400, "base64"),
            ("not an image", {"file": b64(b"just some text, not pixels"), "fileType": 1}, 400,
             "could not be decoded"),
            ("PostScript named as a page", {"file": b64(b"%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 9 9\n"),
                                            "filename": "slide.png", "fileType": 1}, 400,
             "only PNG, JPEG, WebP and BMP images are accepted"),
            ("absurd pixel count", {"file": b64(png_claiming_size(60000, 60000)), "fileType": 1}, 413,
             "too large"),
            ("unknown erasure mode", {"file": b64(png_bytes(render_slide())), "erasureMode": "magic"}, 400,
             "erasureMode"),
            ("filename not text", {"file": b64(png_bytes(render_slide())), "filename": ["x"]}, 400,
             "filename"),
            ("another file type", {"file": b64(png_bytes(render_slide())), "fileType": 2}, 400, "fileType"),
        ]
        for name, payload, status, fragment in cases:
            with self.subTest(name):
                got_status, body = self.post(payload)
                self.assertEqual(got_status, status, body[:200])
                text = body.decode("utf-8")
                self.assertIn(fragment, text)
                self.assertLess(len(text), 200)
                self.assertNotIn("Traceback", text)

    def test_precise_erasure_without_lama_is_a_clear_error(self) -> None:
        status, body = self.sidecar.ocr(png_bytes(render_slide()), erasure_mode="precise")
        self.assertEqual(status, 503)
        self.assertIn("Precise erasure is not installed", body.decode())

    def test_missing_or_empty_erasure_mode_means_standard(self) -> None:
        for mode in (None, ""):
            with self.subTest(mode=mode):
                status, body = self.sidecar.ocr(png_bytes(render_slide()), erasure_mode=mode)
                self.assertEqual(status, 200, body[:200])
                self.assertTrue(json.loads(body)["pages"][0]["erasedBackground"].startswith(
                    "data:image/png;base64,"))

    def test_the_service_keeps_serving_after_bad_input(self) -> None:
        self.post(b"\xff\xfe garbage")
        status, body = self.sidecar.health()
        self.assertEqual(status, 200)
        self.assertTrue(body["ocr"])


if __name__ == "__main__":
    unittest.main()
