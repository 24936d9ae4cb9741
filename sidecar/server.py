"""Vornelda's local OCR sidecar.

Started by the application with the OCR environment's Python; configured
entirely through VORNELDA_* environment variables. Serves GET /health and
POST /ocr on 127.0.0.1 at VORNELDA_OCR_PORT until the application is gone.
"""

from __future__ import annotations

import os
import signal
import sys

# The package beside this file, wherever we are started from.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from vornelda_ocr import stdio_guard  # noqa: E402
from vornelda_ocr.engine_loader import EngineLoader  # noqa: E402
from vornelda_ocr.engines import create_engine, labels_for  # noqa: E402
from vornelda_ocr.erasure import LamaEraser  # noqa: E402
from vornelda_ocr.http_api import OcrHttpServer, OcrService  # noqa: E402
from vornelda_ocr.parent_watch import start_parent_watch  # noqa: E402
from vornelda_ocr.process_group import end_group, lead_own_group  # noqa: E402
from vornelda_ocr.settings import SettingsError, load_settings  # noqa: E402


def main() -> int:
    stdio_guard.install()
    lead_own_group()
    try:
        settings = load_settings()
    except SettingsError as e:
        stdio_guard.log(f"Cannot start the OCR sidecar: {e}")
        return 2
    if not settings.token:
        stdio_guard.log("VORNELDA_OCR_TOKEN is not set: every request will be refused")

    loader = EngineLoader(labels_for(settings), lambda: create_engine(settings))
    service = OcrService(settings.token, settings.port, loader, LamaEraser(settings.lama_model_path),
                         report_stage_times=os.environ.get("VORNELDA_OCR_STAGE_TIMES") == "1")
    try:
        server = OcrHttpServer(settings.port, service)
    except OSError as e:
        stdio_guard.log(f"Cannot listen on 127.0.0.1:{settings.port}: {e}")
        return 1

    def parent_gone() -> None:
        stdio_guard.log("The application is gone; stopping the OCR sidecar")
        # Whatever a request thread is doing, nobody is waiting for it now.
        end_group()
        os._exit(0)

    def terminated(signum: int, frame: object) -> None:
        end_group()
        os._exit(0)

    signal.signal(signal.SIGTERM, terminated)
    start_parent_watch(parent_gone)
    loader.start()
    stdio_guard.info(
        f"OCR sidecar listening on 127.0.0.1:{settings.port} "
        f"(provider {settings.provider}, model type {settings.model_type})"
    )
    try:
        server.serve_forever(poll_interval=0.5)
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()
        end_group()
    return 0


if __name__ == "__main__":
    sys.exit(main())
