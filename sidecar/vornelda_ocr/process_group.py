"""Keeps the programs the sidecar runs from outliving it.

An OCR engine or an image library may start programs of its own (the test
engine runs tesseract; some image readers run converters). Such a program can
run far longer than the request that started it, and it is not ended when its
parent is. The sidecar therefore leads a process group of its own, which every
program it starts joins, and ends the rest of that group whenever it exits; the
application, which cannot ask a killed sidecar to do that, ends the whole group
when it kills the sidecar.
"""

from __future__ import annotations

import os
import signal


def lead_own_group() -> None:
    try:
        os.setpgid(0, 0)
    except OSError:
        pass  # already leading a session (and so its group): nothing to do


def group_members() -> list:
    """The other processes of our group, our own process left out."""
    group = os.getpgrp()
    members = []
    for name in os.listdir("/proc"):
        if not name.isdigit() or int(name) == os.getpid():
            continue
        try:
            with open(f"/proc/{name}/stat", "rb") as f:
                fields = f.read().rsplit(b")", 1)[1].split()
        except (OSError, IndexError):
            continue  # gone meanwhile
        if len(fields) > 2 and int(fields[2]) == group:
            members.append(int(name))
    return members


def end_group() -> None:
    """Kills every other process of our group, when the group is ours."""
    if os.getpgrp() != os.getpid():
        return  # never signal a group we do not lead (the application's own)
    for pid in group_members():
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
