"""Keeps the sidecar alive when the application stops reading its output.

The application reads our standard output and standard error line by line and
may close a pipe at any time (for instance after a line it cannot decode). A
write to a closed pipe then fails; without this guard the failure would surface
inside a request handler or a library's logging call and take the request, or
the whole process, down with it. Once a stream fails it is pointed at the null
device, at the file-descriptor level too, so native code that writes to it
directly stays quiet as well.
"""

from __future__ import annotations

import io
import logging
import os
import sys
import threading
from typing import TextIO


class GuardedStream(io.TextIOBase):
    def __init__(self, inner: TextIO, fd: int) -> None:
        super().__init__()
        self._inner = inner
        self._fd = fd
        self._broken = False
        self._lock = threading.Lock()

    @property
    def broken(self) -> bool:
        return self._broken

    def writable(self) -> bool:
        return True

    def _give_up(self) -> None:
        self._broken = True
        try:
            devnull = os.open(os.devnull, os.O_WRONLY)
            try:
                os.dup2(devnull, self._fd)
            finally:
                os.close(devnull)
        except OSError:
            pass

    def write(self, text: str) -> int:
        if self._broken:
            return len(text)
        with self._lock:
            try:
                self._inner.write(text)
                # Line by line, so the application sees each line as it happens.
                if "\n" in text:
                    self._inner.flush()
            except (OSError, ValueError):
                self._give_up()
        return len(text)

    def flush(self) -> None:
        if self._broken:
            return
        with self._lock:
            try:
                self._inner.flush()
            except (OSError, ValueError):
                self._give_up()

    def fileno(self) -> int:
        return self._fd

    def isatty(self) -> bool:
        return False


def install() -> None:
    """Wraps sys.stdout and sys.stderr; safe to call more than once."""
    for name, fd in (("stdout", 1), ("stderr", 2)):
        current = getattr(sys, name)
        if isinstance(current, GuardedStream) or current is None:
            continue
        setattr(sys, name, GuardedStream(current, fd))
    # A logging handler that cannot write must not print a traceback about it
    # (to the very stream that just failed).
    logging.raiseExceptions = False


def log(message: str) -> None:
    """One diagnostic line on standard error; never raises."""
    try:
        line = message.replace("\r", " ").replace("\n", " ")
        sys.stderr.write(line + "\n")
    except Exception:  # noqa: BLE001 - diagnostics must never fail a request
        pass


def info(message: str) -> None:
    """One informational line on standard output; never raises."""
    try:
        line = message.replace("\r", " ").replace("\n", " ")
        sys.stdout.write(line + "\n")
    except Exception:  # noqa: BLE001
        pass
