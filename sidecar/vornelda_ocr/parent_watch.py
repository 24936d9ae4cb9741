"""Ends the sidecar when the application that started it is gone.

The application never stops its sidecar when it quits, so without this watch
every closed application would leave a Python process holding a port and the
OCR models in memory. The parent is polled rather than asked to signal us on
death: the Linux parent-death signal follows the thread that spawned us, and
the application spawns from pool threads that may come and go.
"""

from __future__ import annotations

import os
import threading
from typing import Callable, Optional


def parent_alive(original_parent: int) -> bool:
    # When the parent dies the kernel hands us to init or to a subreaper, so
    # our parent id changes; the original id may even be reused by then.
    return os.getppid() == original_parent


def start_parent_watch(
    on_parent_gone: Callable[[], None],
    interval_seconds: float = 1.0,
    original_parent: Optional[int] = None,
) -> threading.Thread:
    parent = os.getppid() if original_parent is None else original_parent
    stop = threading.Event()

    def watch() -> None:
        while not stop.wait(interval_seconds):
            if not parent_alive(parent):
                on_parent_gone()
                return

    thread = threading.Thread(target=watch, name="parent-watch", daemon=True)
    thread.start()
    return thread
