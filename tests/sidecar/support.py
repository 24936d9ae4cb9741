"""Shared helpers: a real sidecar process on a free port, and slide pictures."""

from __future__ import annotations

import base64
import http.client
import io
import json
import os
import socket
import subprocess
import sys
import tempfile
import unittest
from typing import Dict, Iterable, Optional, Tuple

from tests.fixtures.waiting import wait_until

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SIDECAR_DIR = os.path.join(ROOT, "sidecar")
SERVER = os.path.join(SIDECAR_DIR, "server.py")
TEST_ENGINE = os.path.join(ROOT, "tests", "fixtures", "ocr_test_engine")
FONT_DIR = "/usr/share/fonts/truetype/dejavu"

if SIDECAR_DIR not in sys.path:
    sys.path.insert(0, SIDECAR_DIR)

TOKEN = "test-token-5f1c0d7e"


# Waits are long enough for a busy two-core machine; they cost nothing unless something is wrong.
START_TIMEOUT = 60.0
READY_TIMEOUT = 120.0


def free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Sidecar:
    """server.py run as the application runs it: with the test engine, or, given `python` (a
    real venv's interpreter) and `model_env` (the real models' paths), with the real engine."""

    def __init__(self, extra_env: Optional[Dict[str, str]] = None, token: Optional[str] = TOKEN,
                 provider: str = "rapid", stdout=subprocess.DEVNULL,
                 stderr=subprocess.DEVNULL, python: Optional[str] = None,
                 model_env: Optional[Dict[str, str]] = None) -> None:
        self.models = tempfile.TemporaryDirectory(prefix="sidecar-models-")
        self.port = free_port()
        env = dict(os.environ)
        for name in list(env):
            if name.startswith("VORNELDA_"):
                del env[name]
        model_paths = {}
        for role in ("det", "rec", "cls"):
            path = os.path.join(self.models.name, f"{role}.onnx")
            with open(path, "wb") as f:
                f.write(b"model")
            model_paths[role] = path
        env.update({
            "PYTHONPATH": TEST_ENGINE,
            "VORNELDA_OCR_PORT": str(self.port),
            "VORNELDA_OCR_PROVIDER": provider,
            "VORNELDA_OCR_MODEL_TYPE": "server" if provider == "paddle" else "mobile",
            "VORNELDA_OCR_DET_MODEL_DIR": os.path.join(self.models.name, "PP-OCRv5_server_det"),
            "VORNELDA_OCR_REC_MODEL_DIR": os.path.join(self.models.name, "PP-OCRv5_server_rec"),
            "VORNELDA_RAPID_MODEL_ROOT_DIR": self.models.name,
            "VORNELDA_RAPID_DET_MODEL_PATH": model_paths["det"],
            "VORNELDA_RAPID_REC_MODEL_PATH": model_paths["rec"],
            "VORNELDA_RAPID_CLS_MODEL_PATH": model_paths["cls"],
            "VORNELDA_LAMA_MODEL_PATH": os.path.join(self.models.name, "big-lama.pt"),
            "VORNELDA_VENV_PYTHON": python or sys.executable,
            "OC_DISABLE_DOT_ACCESS_WARNING": "1",
        })
        if python is not None:
            # The real engine: its venv's own packages, nothing of the stand-in's.
            del env["PYTHONPATH"]
            env.update(model_env or {})
        if token is not None:
            env["VORNELDA_OCR_TOKEN"] = token
        env.update(extra_env or {})
        self.token = token
        self.process = subprocess.Popen(
            [python or sys.executable, SERVER], cwd=SIDECAR_DIR, env=env,
            stdin=subprocess.DEVNULL, stdout=stdout, stderr=stderr,
        )
        self._wait_listening()

    def _wait_listening(self, timeout: float = START_TIMEOUT) -> None:
        def listening() -> bool:
            if self.process.poll() is not None:
                raise RuntimeError(f"sidecar exited with {self.process.returncode}")
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=5).close()
                return True
            except OSError:
                return False

        try:
            wait_until(listening, timeout, what=f"the sidecar to listen on port {self.port}")
        except BaseException:
            self.stop()
            raise

    def request(self, method: str, path: str, body: Optional[bytes] = None,
                headers: Optional[Dict[str, str]] = None, token: Optional[str] = "default",
                host: Optional[str] = None, timeout: float = 120.0) -> Tuple[int, bytes]:
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            conn.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
            conn.putheader("Host", host if host is not None else f"127.0.0.1:{self.port}")
            sent_token = self.token if token == "default" else token
            if sent_token is not None:
                conn.putheader("X-Vornelda-Token", sent_token)
            for name, value in (headers or {}).items():
                conn.putheader(name, value)
            if body is not None:
                conn.putheader("Content-Type", "application/json")
                conn.putheader("Content-Length", str(len(body)))
            conn.endheaders(body)
            response = conn.getresponse()
            return response.status, response.read()
        finally:
            conn.close()

    def health(self) -> Tuple[int, dict]:
        status, body = self.request("GET", "/health")
        return status, json.loads(body)

    def wait_ready(self, timeout: float = READY_TIMEOUT) -> dict:
        """The first /health answer that is not "still loading" (503)."""
        def answered():
            status, body = self.health()
            return body if status == 200 else None

        return wait_until(answered, timeout, what="the engine to finish loading (/health 200)", interval=0.1)

    def ocr(self, image: bytes, erasure_mode: Optional[str] = "standard",
            filename: str = "slide.png") -> Tuple[int, bytes]:
        payload = {"erasureMode": erasure_mode, "file": base64.b64encode(image).decode("ascii"),
                   "fileType": 1, "filename": filename}
        return self.request("POST", "/ocr", json.dumps(payload, separators=(",", ":")).encode())

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait(timeout=10)
        for stream in (self.process.stdout, self.process.stderr):
            if stream is not None:
                stream.close()
        self.models.cleanup()


# -- pictures -----------------------------------------------------------------

class SharedSidecarTest(unittest.TestCase):
    """Test cases sharing one ready sidecar, stopped after the class even when it never
    became ready. A sidecar that has exited is started again before the next test, so its end
    fails no later test; the class reports it once, in its clean-up."""

    sidecar: Sidecar

    @classmethod
    def setUpClass(cls) -> None:
        cls.restarted_before: list = []
        cls.addClassCleanup(cls._report_restarts)
        cls._start_sidecar()

    @classmethod
    def _start_sidecar(cls) -> None:
        cls.sidecar = Sidecar()
        cls.addClassCleanup(cls.sidecar.stop)
        cls.sidecar.wait_ready()

    def setUp(self) -> None:
        super().setUp()
        if self.sidecar.process.poll() is not None:
            type(self).restarted_before.append(self._testMethodName)
            type(self)._start_sidecar()

    @classmethod
    def _report_restarts(cls) -> None:
        if cls.restarted_before:
            raise AssertionError("the shared sidecar had exited and was started again before: "
                                 + ", ".join(cls.restarted_before))


def font(size: int, bold: bool = False):
    from PIL import ImageFont

    name = "DejaVuSans-Bold.ttf" if bold else "DejaVuSans.ttf"
    return ImageFont.truetype(os.path.join(FONT_DIR, name), size)


# Text, top-left corner, font size, bold, colour; the lower third is dark.
SLIDE_BACKGROUND = (250, 250, 245)
SLIDE_DARK_BAND = (30, 30, 40)
SLIDE_DARK_TOP = 450
SLIDE_TEXT = [
    ("Quarterly Results", (80, 80), 64, True, (20, 40, 120)),
    ("Revenue grew by twelve percent", (80, 220), 36, False, (200, 30, 30)),
    ("Thank you for listening", (80, 520), 36, False, (240, 240, 240)),
]


def render_slide():
    """A 1280 x 720 slide: dark and coloured text on light, light text on dark."""
    from PIL import Image, ImageDraw

    image = Image.new("RGB", (1280, 720), SLIDE_BACKGROUND)
    draw = ImageDraw.Draw(image)
    draw.rectangle((0, SLIDE_DARK_TOP, 1280, 720), fill=SLIDE_DARK_BAND)
    for text, origin, size, bold, colour in SLIDE_TEXT:
        draw.text(origin, text, font=font(size, bold), fill=colour)
    return image


def png_bytes(image) -> bytes:
    out = io.BytesIO()
    image.save(out, format="PNG")
    return out.getvalue()


def decode_data_url(url: str):
    from PIL import Image
    import numpy as np

    header, _, data = url.partition(",")
    assert header == "data:image/png;base64", header
    return np.asarray(Image.open(io.BytesIO(base64.b64decode(data))).convert("RGB"))


def colour_distance(a: Iterable[int], b: Iterable[int]) -> float:
    return max(abs(int(x) - int(y)) for x, y in zip(a, b))


def hex_to_rgb(value: str) -> Tuple[int, int, int]:
    assert len(value) == 7 and value.startswith("#"), value
    return int(value[1:3], 16), int(value[3:5], 16), int(value[5:7], 16)
