"""The sidecar as a process: it outlives a deaf application, not a dead one."""

from __future__ import annotations

import io
import json
import os
import signal
import subprocess
import sys
import unittest

from tests.sidecar.support import (SERVER, SIDECAR_DIR, START_TIMEOUT, TEST_ENGINE, SharedSidecarTest, Sidecar,
                                   free_port, png_bytes, render_slide, wait_until)


def running(pid: int) -> bool:
    try:
        with open(f"/proc/{pid}/stat") as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return False
    return state not in ("Z", "X")


class ProcessLifecycleTest(unittest.TestCase):
    def test_keeps_serving_when_its_output_pipes_are_closed(self) -> None:
        sidecar = Sidecar(stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(sidecar.stop)
        sidecar.wait_ready()
        # The application's readers stop (say, after a line they cannot decode).
        sidecar.process.stdout.close()
        sidecar.process.stderr.close()
        image = png_bytes(render_slide())
        for attempt in range(2):
            with self.subTest(attempt=attempt):
                status, body = sidecar.ocr(image)   # logs a line to stdout
                self.assertEqual(status, 200, body[:200])
                self.assertEqual(json.loads(body)["status"], "ok")
                status, _ = sidecar.request("POST", "/ocr", b"{}", token="wrong")  # logs to stderr
                self.assertEqual(status, 403)
        self.assertIsNone(sidecar.process.poll())

    def test_exits_when_the_application_that_started_it_is_gone(self) -> None:
        # A stand-in application: starts the sidecar, waits until it listens,
        # reports its pid, and dies without a word to it.
        port = free_port()
        launcher = (
            "import os, subprocess, sys\n"
            "p = subprocess.Popen([sys.executable, sys.argv[1]], cwd=sys.argv[2],\n"
            "                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,\n"
            "                     stderr=subprocess.DEVNULL)\n"
            "import socket, time\n"
            "for _ in range(1200):\n"
            "    try:\n"
            "        socket.create_connection(('127.0.0.1', int(sys.argv[3])), 1).close(); break\n"
            "    except OSError:\n"
            "        time.sleep(0.05)\n"
            "print(p.pid, flush=True)\n"
            "os._exit(0)\n"
        )
        env = dict(os.environ, PYTHONPATH=TEST_ENGINE, VORNELDA_OCR_PORT=str(port),
                   VORNELDA_OCR_TOKEN="t")
        out = subprocess.run([sys.executable, "-c", launcher, SERVER, SIDECAR_DIR, str(port)], env=env,
                             capture_output=True, text=True, timeout=START_TIMEOUT + 30, check=True)
        pid = int(out.stdout.strip())
        self.addCleanup(lambda: running(pid) and os.kill(pid, signal.SIGKILL))
        wait_until(lambda: not running(pid), START_TIMEOUT, what="the orphaned sidecar to exit")

    def test_refuses_to_start_without_a_usable_port(self) -> None:
        for port in (None, "not-a-port", "70000"):
            with self.subTest(port=port):
                env = {k: v for k, v in os.environ.items() if not k.startswith("VORNELDA_")}
                env["PYTHONPATH"] = TEST_ENGINE
                if port is not None:
                    env["VORNELDA_OCR_PORT"] = port
                run = subprocess.run([sys.executable, SERVER], cwd=SIDECAR_DIR, env=env,
                                     capture_output=True, text=True, timeout=START_TIMEOUT)
                self.assertEqual(run.returncode, 2)
                self.assertIn("VORNELDA_OCR_PORT", run.stderr)


class SharedSidecarTestTest(unittest.TestCase):
    def test_a_sidecar_that_exits_is_started_again_for_the_next_test_and_reported(self) -> None:
        seen = []

        class Killing(SharedSidecarTest):
            def test_1_kills_it(self) -> None:
                seen.append(self.sidecar.process.pid)
                self.sidecar.process.kill()
                self.sidecar.process.wait(START_TIMEOUT)

            def test_2_asks_it(self) -> None:
                seen.append(self.sidecar.process.pid)
                self.assertEqual(self.sidecar.health()[0], 200)

        result = unittest.TextTestRunner(stream=io.StringIO(), verbosity=0).run(
            unittest.defaultTestLoader.loadTestsFromTestCase(Killing))
        self.assertEqual((result.testsRun, result.failures), (2, []))
        self.assertEqual(len(result.errors), 1, result.errors)
        self.assertIn("started again before: test_2_asks_it", result.errors[0][1])
        self.assertEqual(len(set(seen)), 2, seen)


if __name__ == "__main__":
    unittest.main()
