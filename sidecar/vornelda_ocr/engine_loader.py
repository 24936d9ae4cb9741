"""Loads the OCR engine once, in the background, and reports how far it got.

/health must answer at once whatever the engine is doing, so the state is read
under a lock that loading and recognition never hold for long.
"""

from __future__ import annotations

import importlib
import threading
import time
import traceback
from typing import Callable, Optional

from . import stdio_guard
from .engines import Engine, EngineLabels, EngineLoadError

def import_fresh(name: str):
    """Imports a package that may have been installed while this process runs.

    The LaMa install puts PyTorch into the environment without restarting the
    sidecar; the import system's caches of the package folders could still
    describe them as they were at start-up, so they are dropped first.
    """
    importlib.invalidate_caches()
    return importlib.import_module(name)


LOADING = "loading"
READY = "ready"
FAILED = "failed"


class EngineLoader:
    def __init__(self, labels: EngineLabels, factory: Callable[[], Engine]) -> None:
        self.labels = labels
        self._factory = factory
        self._lock = threading.Lock()
        self._state = LOADING
        self._message = f"Loading {labels.model} {labels.model_type} models..."
        self._engine: Optional[Engine] = None
        self._thread: Optional[threading.Thread] = None

    def start(self) -> None:
        with self._lock:
            if self._thread is not None:
                return
            self._thread = threading.Thread(target=self._load, name="engine-load", daemon=True)
        self._thread.start()

    def _load(self) -> None:
        started = time.monotonic()
        try:
            engine = self._factory()
        except EngineLoadError as e:
            self._fail(f"Failed to load the OCR engine: {e}")
            return
        except BaseException as e:  # noqa: BLE001 - any failure must be reported, not lost
            stdio_guard.log(traceback.format_exc().replace("\n", " | "))
            self._fail(f"Failed to load the OCR engine: {type(e).__name__}: {e}")
            return
        with self._lock:
            self._engine = engine
            self._state = READY
            self._message = "Local OCR engine is ready"
        stdio_guard.info(
            f"OCR engine ready ({self.labels.provider} via {self.labels.runtime}) "
            f"in {time.monotonic() - started:.1f}s"
        )

    def _fail(self, message: str) -> None:
        with self._lock:
            self._state = FAILED
            self._message = message
        stdio_guard.log(message)

    def snapshot(self) -> tuple[str, str, Optional[Engine]]:
        with self._lock:
            return self._state, self._message, self._engine
