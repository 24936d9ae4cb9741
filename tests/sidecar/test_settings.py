"""Reading the sidecar's configuration from the environment the application sets."""

from __future__ import annotations

import unittest

from vornelda_ocr.engines import labels_for
from vornelda_ocr.settings import SettingsError, load_settings


class SettingsTest(unittest.TestCase):
    def test_provider_model_type_and_labels(self) -> None:
        cases = [
            # provider, model type given, expected provider, model type, labels
            (None, None, "rapid", "mobile", ("PP-OCRv5", "mobile", "RapidOCR", "ONNXRuntime")),
            ("rapid", "mobile", "rapid", "mobile", ("PP-OCRv5", "mobile", "RapidOCR", "ONNXRuntime")),
            ("paddle", "server", "paddle", "server", ("PP-OCRv5", "server", "PaddleOCR", "PaddlePaddle")),
            ("paddle", None, "paddle", "server", ("PP-OCRv5", "server", "PaddleOCR", "PaddlePaddle")),
        ]
        for provider, model_type, want_provider, want_type, want_labels in cases:
            with self.subTest(provider=provider, model_type=model_type):
                env = {"VORNELDA_OCR_PORT": "18930", "VORNELDA_OCR_TOKEN": "t"}
                if provider is not None:
                    env["VORNELDA_OCR_PROVIDER"] = provider
                if model_type is not None:
                    env["VORNELDA_OCR_MODEL_TYPE"] = model_type
                settings = load_settings(env)
                self.assertEqual((settings.provider, settings.model_type), (want_provider, want_type))
                labels = labels_for(settings)
                self.assertEqual((labels.model, labels.model_type, labels.provider, labels.runtime),
                                 want_labels)

    def test_an_empty_token_counts_as_no_token(self) -> None:
        self.assertIsNone(load_settings({"VORNELDA_OCR_PORT": "1", "VORNELDA_OCR_TOKEN": ""}).token)
        self.assertEqual(load_settings({"VORNELDA_OCR_PORT": "1", "VORNELDA_OCR_TOKEN": "x"}).token, "x")

    def test_port_must_be_a_port(self) -> None:
        for raw in (None, "", "abc", "0", "65536", "-1", "18930.5"):
            with self.subTest(raw=raw):
                env = {} if raw is None else {"VORNELDA_OCR_PORT": raw}
                with self.assertRaises(SettingsError):
                    load_settings(env)
        self.assertEqual(load_settings({"VORNELDA_OCR_PORT": " 65535 "}).port, 65535)


if __name__ == "__main__":
    unittest.main()
