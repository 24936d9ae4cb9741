"""The OCR provider switch, the stored provider at start-up and the LaMa install, in the real
application.

The application provisions everything from the fixture file server (the PaddleOCR server model
archives and big-lama.pt included) with the fake interpreter standing in for pip and the Python
checks; the sidecar is the real server.py on the Tesseract-backed stand-ins for RapidOCR and
PaddleOCR. Real PaddlePaddle and PyTorch are not installed: pip is the fake interpreter.

Each test provisions a data folder of its own and starts its own application, so none depends
on what another left behind.
"""

from __future__ import annotations

import json
import shutil
import tempfile
import time
import unittest
from pathlib import Path

from tests.e2e import slides
from tests.e2e import test_engine as engine_tests  # its test class stays out of this module
from tests.e2e.engine_env import EngineEnvironment, find_sidecars, wait_until
from tests.e2e.harness import AppSession
from tests.e2e.test_engine import LISTEN_SCRIPT, READY_TIMEOUT, STATUS_KEYS, png_base64

COMMAND_TIMEOUT = 600

# Starts a command in the page and keeps its outcome there, so a long command is not bound by
# WebDriver's script timeout; `outcome()` polls for it.
START_SCRIPT = """
const [name, args] = arguments;
const calls = window.__calls = window.__calls || {};
calls[name] = {done: false};
window.vornelda.invoke(name, args)
  .then((value) => { calls[name] = {done: true, ok: true, json: JSON.stringify(value ?? null)}; })
  .catch((error) => { calls[name] = {done: true, ok: false, error: String(error)}; });
return true;
"""


class OptionalEnginesEndToEndTest(unittest.TestCase):
    def setUp(self):
        tmp = Path(tempfile.mkdtemp(prefix="vornelda-providers-"))
        self.addCleanup(shutil.rmtree, tmp, True)
        self.data_home = tmp / "data"
        self.data = self.data_home / "com.vornelda.desktop.beta"
        self.engine = self.enterContext(EngineEnvironment(data_home=self.data_home, optional_engines=True))

    def start_app(self, name: str) -> AppSession:
        self.app = self.enterContext(AppSession(env=self.engine.env, name=name))
        self.app.wait_for_bridge()
        self.app.driver.execute(LISTEN_SCRIPT)
        return self.app

    def status(self) -> dict:
        return engine_tests.EngineEndToEndTest.status(self.app)

    def wait_ready(self) -> dict:
        return engine_tests.EngineEndToEndTest.wait_ready(self.app, timeout=READY_TIMEOUT)

    def run_command(self, name: str, args: dict | None = None) -> dict:
        self.app.driver.execute(START_SCRIPT, name, args or {})
        answer = wait_until(lambda: (lambda c: c if c and c["done"] else None)(
            self.app.driver.execute("return (window.__calls || {})[arguments[0]]", name)),
            COMMAND_TIMEOUT, interval=0.2, what=f"{name} to finish")
        return answer

    def sidecar(self, status: dict):
        port = int(status["url"].rsplit(":", 1)[1])
        found = [s for s in find_sidecars(self.data_home) if s.port == port]
        self.assertEqual(len(found), 1, f"one sidecar on port {port}: {found}")
        return found[0]

    def progress(self) -> list[dict]:
        return json.loads(self.app.driver.execute("return JSON.stringify(window.__e2e.progress)"))

    def assert_reads_a_slide(self) -> None:
        answer = self.app.invoke("local_ocr_recognize", {"file": png_base64(slides.render_slide(0)),
                                                         "filename": "slide.png", "erasureMode": "standard"})
        self.assertTrue(answer.get("ok"), answer.get("error"))
        lines = [" ".join(l["content"].split()).casefold() for l in answer["value"]["pages"][0]["lines"]]
        for text, *_ in slides.SLIDES[0][1]:
            self.assertIn(" ".join(text.split()).casefold(), lines)

    def screenshot_settings(self, name: str) -> None:
        """The Settings screen, reached inside the page so its listeners stay in place."""
        self.app.driver.execute("history.pushState({}, '', '/settings');"
                                "window.dispatchEvent(new PopStateEvent('popstate')); return true;")
        self.app.wait_for("return location.pathname === '/settings' && document.body.innerText.length > 0")
        time.sleep(0.5)  # one status poll and a paint
        self.app.screenshot(name)

    # --- the switch from the page ------------------------------------------------------------
    def test_switching_to_paddle_restarts_the_sidecar_with_it(self):
        self.start_app("providers-switch")
        before = self.wait_ready()
        self.assertEqual(before["ocr_provider"], "rapid")
        old = self.sidecar(before)

        answer = self.run_command("set_ocr_provider", {"provider": "paddle"})

        self.assertTrue(answer["ok"], answer.get("error"))
        self.assertEqual(json.loads(answer["json"]), None)
        status = self.status()
        self.assertEqual(list(status), STATUS_KEYS)
        self.assertTrue(status["ready"] and status["ocr_ready"], status)
        self.assertEqual((status["ocr_provider"], status["ocr_model_type"]), ("paddle", "server"))
        self.assertEqual((status["model"], status["runtime"]), ("PP-OCRv5 server", "PaddleOCR via PaddlePaddle"))
        self.assertTrue(status["paddle_ready"])
        new = self.sidecar(status)
        self.assertNotEqual(new.pid, old.pid)
        self.assertEqual(new.environ["VORNELDA_OCR_PROVIDER"], "paddle")
        self.assertEqual(new.environ["VORNELDA_OCR_MODEL_TYPE"], "server")
        self.assertEqual((self.data / "manifests" / "ocr-provider.txt").read_text(), "paddle\n")
        phases = {e["phase"] for e in self.progress()}
        self.assertIn("paddle", phases)
        self.assert_reads_a_slide()
        self.screenshot_settings("providers-switched-to-paddle")

    # --- the LaMa install from the page ------------------------------------------------------
    def test_install_lama_ends_with_lama_ready(self):
        self.start_app("providers-lama")
        self.assertFalse(self.wait_ready()["lama_ready"])

        answer = self.run_command("install_lama")

        self.assertTrue(answer["ok"], answer.get("error"))
        self.assertEqual(json.loads(answer["json"]), None)
        self.assertTrue(self.status()["lama_ready"])
        self.assertEqual((self.data / "models" / "big-lama.pt").stat().st_size, 205_669_692)
        lama = [e for e in self.progress() if e["phase"] == "lama"]
        self.assertEqual(lama[-1]["message"], "Precise erasure engine is ready")
        self.assertEqual(lama[-1]["state"], "ready")
        pip = [c for c in self.engine.python_calls()
               if c["argv"][:3] == ["-m", "pip", "install"] and "-r" in c["argv"]
               and c["argv"][-1].endswith("requirements-lama.txt")]
        self.assertEqual(len(pip), 1, "PyTorch is installed from the shipped requirements-lama.txt")
        # A second call finds it installed and returns at once.
        again = self.run_command("install_lama")
        self.assertTrue(again["ok"], again.get("error"))
        self.screenshot_settings("providers-lama-installed")

    # --- "paddle" stored at start-up ---------------------------------------------------------
    def test_a_stored_paddle_is_provisioned_at_start_up(self):
        # The provider file as a switch leaves it, in a data folder where nothing is installed.
        (self.data / "manifests").mkdir(parents=True)
        (self.data / "manifests" / "ocr-provider.txt").write_text("paddle\n")

        self.start_app("providers-stored-paddle")
        status = self.wait_ready()

        self.assertEqual((status["ocr_provider"], status["runtime"]), ("paddle", "PaddleOCR via PaddlePaddle"))
        self.assertTrue(status["paddle_ready"])
        self.assertEqual(self.sidecar(status).environ["VORNELDA_OCR_PROVIDER"], "paddle")
        # What ran, in order (the page's listener may come too late to see the first records):
        # RapidOCR verified, then PaddleOCR installed from the shipped requirements-paddle.txt and
        # verified, then the sidecar.
        new_calls = self.engine.python_calls()

        def first(predicate) -> int:
            found = [i for i, c in enumerate(new_calls) if predicate(c["argv"])]
            self.assertTrue(found, "an expected step did not run")
            return found[0]

        rapid_verified = first(lambda a: a[:1] == ["-c"] and "from rapidocr import" in a[1])
        paddle_pip = first(lambda a: a[:3] == ["-m", "pip", "install"] and a[-1].endswith("requirements-paddle.txt"))
        paddle_verified = first(lambda a: a[:1] == ["-c"] and "from paddleocr import PaddleOCR" in a[1])
        sidecar_started = first(lambda a: bool(a) and a[0].endswith("/server.py"))
        self.assertLess(rapid_verified, paddle_pip)
        self.assertLess(paddle_pip, paddle_verified)
        self.assertLess(paddle_verified, sidecar_started)
        for folder in ("PP-OCRv5_server_det", "PP-OCRv5_server_rec"):
            self.assertTrue((self.data / "models" / "ocr" / folder / "inference.yml").is_file())
        self.assertIn('"version":"paddleocr-server-20260501"',
                      (self.data / "manifests" / "paddle-deps.json").read_text())
        self.assert_reads_a_slide()
        self.screenshot_settings("providers-stored-paddle")


if __name__ == "__main__":
    unittest.main()
