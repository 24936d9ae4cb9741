"""GET /health through the engine's life, and who may talk to the sidecar at all."""

from __future__ import annotations

import hashlib
import hmac
import json
import os
import tempfile
import threading
import unittest

from tests.sidecar.support import (READY_TIMEOUT, START_TIMEOUT, TOKEN, Sidecar, SharedSidecarTest, png_bytes,
                                   render_slide, wait_until)

RAPID_LABELS = {"model": "PP-OCRv5", "modelType": "mobile", "provider": "RapidOCR",
                "runtime": "ONNXRuntime"}


class HealthTest(unittest.TestCase):
    def start(self, **kwargs) -> Sidecar:
        sidecar = Sidecar(**kwargs)
        self.addCleanup(sidecar.stop)
        return sidecar

    def gate(self, name: str) -> str:
        """A path for one of the test engine's gates, in a folder of this test's own."""
        folder = tempfile.TemporaryDirectory(prefix="sidecar-gate-")
        self.addCleanup(folder.cleanup)
        return os.path.join(folder.name, name)

    def test_warming_up_is_503_then_ready_with_the_labels(self) -> None:
        gate = self.gate("load")
        sidecar = self.start(extra_env={"VORNELDA_TEST_ENGINE_LOAD_GATE": gate})
        wait_until(lambda: os.path.exists(gate + ".reached"), START_TIMEOUT, what="the engine to start loading")
        status, body = sidecar.health()
        self.assertEqual(status, 503)
        self.assertFalse(body["ocr"])
        # /ocr does not wait for the engine either.
        ocr_status, ocr_body = sidecar.ocr(png_bytes(render_slide()))
        self.assertEqual(ocr_status, 503)
        self.assertIn("still loading", ocr_body.decode())

        open(gate, "w").close()
        body = sidecar.wait_ready()
        self.assertIs(body["ocr"], True)
        self.assertEqual({k: body[k] for k in RAPID_LABELS}, RAPID_LABELS)
        self.assertTrue(body["message"])

    def test_a_load_that_cannot_succeed_answers_ocr_false_with_the_reason(self) -> None:
        missing_model = "/nonexistent/ch_PP-OCRv5_rec_mobile.onnx"
        cases = [
            ("engine raises", {"VORNELDA_TEST_ENGINE_LOAD_ERROR": "model file is corrupt"}, "rapid",
             "model file is corrupt"),
            ("model missing", {"VORNELDA_RAPID_REC_MODEL_PATH": missing_model}, "rapid", missing_model),
            ("paddle models missing", {}, "paddle", "PP-OCRv5 server detection model not found"),
            ("paddle package missing", {"VORNELDA_OCR_DET_MODEL_DIR": os.path.dirname(__file__),
                                        "VORNELDA_OCR_REC_MODEL_DIR": os.path.dirname(__file__)},
             "paddle", "PaddleOCR is not installed"),
            ("unknown provider", {}, "tesseract", "Unknown OCR provider: tesseract"),
        ]
        for name, env, provider, fragment in cases:
            with self.subTest(name):
                sidecar = self.start(extra_env=env, provider=provider)
                body = sidecar.wait_ready()
                self.assertIs(body["ocr"], False)
                self.assertIn(fragment, body["message"])
                # /ocr gives the same reason instead of trying.
                ocr_status, ocr_body = sidecar.ocr(png_bytes(render_slide()))
                self.assertEqual(ocr_status, 503)
                self.assertIn(fragment, ocr_body.decode())

    def test_paddle_reports_its_own_labels(self) -> None:
        sidecar = self.start(provider="paddle")
        _, body = sidecar.health()
        self.assertEqual((body["model"], body["modelType"], body["provider"], body["runtime"]),
                         ("PP-OCRv5", "server", "PaddleOCR", "PaddlePaddle"))

    def test_health_answers_while_a_recognition_is_running(self) -> None:
        gate = self.gate("ocr")
        sidecar = self.start(extra_env={"VORNELDA_TEST_ENGINE_OCR_GATE": gate})
        sidecar.wait_ready()
        events = []
        worker = threading.Thread(target=lambda: events.append(("ocr", sidecar.ocr(png_bytes(render_slide()))[0])),
                                  daemon=True)
        worker.start()
        # The recognition is now held inside the engine until the gate opens.
        wait_until(lambda: os.path.exists(gate + ".reached"), START_TIMEOUT, what="the recognition to reach the engine")
        try:
            status, _ = sidecar.request("GET", "/health", timeout=60)
        except TimeoutError:
            self.fail("/health did not answer while a recognition was running")
        events.append(("health", status))
        open(gate, "w").close()
        worker.join(READY_TIMEOUT)
        self.assertFalse(worker.is_alive(), "the recognition did not end once the engine went on")
        self.assertEqual(events, [("health", 200), ("ocr", 200)])


class AccessTest(SharedSidecarTest):
    def test_requests_from_anyone_but_the_application_are_refused(self) -> None:
        port = self.sidecar.port
        image_body = json.dumps({"file": "aGVsbG8=", "fileType": 1, "filename": "a.png"}).encode()
        # (name, request, whether only the token is at fault)
        cases = [
            ("no token", dict(token=None), True),
            ("wrong token", dict(token="test-token-5f1c0d7f"), True),
            ("token prefix", dict(token="test-token"), True),
            ("empty token", dict(token=""), True),
            ("web page origin", dict(headers={"Origin": "http://evil.example"}), False),
            ("null origin", dict(headers={"Origin": "null"}), False),
            ("foreign host", dict(host=f"evil.example:{port}"), False),
            ("rebinding host on our port", dict(host=f"attacker.localhost:{port}"), False),
            ("our host, other port", dict(host=f"127.0.0.1:{port + 1}"), False),
            ("host without port", dict(host="127.0.0.1"), False),
        ]
        challenge = "00112233445566778899aabbccddeeff"
        proof = hmac.new(TOKEN.encode(), challenge.encode(), hashlib.sha256).hexdigest()
        requests = (("GET", f"/health?challenge={challenge}", None), ("POST", "/ocr", image_body),
                    ("DELETE", "/health", None))
        for name, kwargs, token_only in cases:
            for method, path, body in requests:
                with self.subTest(name, method=method, path=path):
                    status, text = self.sidecar.request(method, path, body, **kwargs)
                    if token_only and method == "GET":
                        # The health check is asked without the token (whoever holds our port
                        # would learn it); its proof is keyed with ours, whatever was sent.
                        self.assertEqual(status, 200, text[:200])
                        self.assertEqual(json.loads(text)["proof"], proof)
                    else:
                        self.assertEqual(status, 403, text[:200])
                        self.assertEqual(text, b"Forbidden")

    def test_the_application_itself_is_let_in_by_either_loopback_name(self) -> None:
        port = self.sidecar.port
        for host in (f"127.0.0.1:{port}", f"localhost:{port}", f"LOCALHOST:{port}"):
            with self.subTest(host=host):
                status, _ = self.sidecar.request("GET", "/health", host=host)
                self.assertEqual(status, 200)

    def test_without_a_configured_token_everything_is_refused(self) -> None:
        sidecar = Sidecar(token=None)
        self.addCleanup(sidecar.stop)
        for sent in (None, "", "anything"):
            with self.subTest(sent=sent):
                status, _ = sidecar.request("GET", "/health", token=sent)
                self.assertEqual(status, 403)

    def test_health_proves_the_token_for_each_challenge(self) -> None:
        # The application computes the same HMAC-SHA256 with the token it handed over; nothing
        # else on the port can produce it for a challenge it has never seen.
        for challenge in ("00112233445566778899aabbccddeeff", "a1"):
            with self.subTest(challenge=challenge):
                status, body = self.sidecar.request("GET", f"/health?challenge={challenge}")
                self.assertEqual(status, 200)
                expected = hmac.new(TOKEN.encode(), challenge.encode(), hashlib.sha256).hexdigest()
                self.assertEqual(json.loads(body)["proof"], expected)
        _, body = self.sidecar.request("GET", "/health")
        self.assertNotIn("proof", json.loads(body))

    def test_unknown_paths_and_methods(self) -> None:
        cases = [("GET", "/ocr", 404), ("POST", "/health", 404), ("GET", "/", 404),
                 ("DELETE", "/ocr", 405), ("GET", "/health?x=1", 200)]
        for method, path, expected in cases:
            with self.subTest(method=method, path=path):
                body = b"{}" if method == "POST" else None
                status, _ = self.sidecar.request(method, path, body)
                self.assertEqual(status, expected)


if __name__ == "__main__":
    unittest.main()
