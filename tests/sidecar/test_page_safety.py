"""What a page can make the sidecar do: only the accepted image readers run, a burst of
requests is queued rather than reset, one decoded page at a time, and no program the
sidecar starts outlives it."""

from __future__ import annotations

import io
import json
import os
import selectors
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from unittest import mock

from tests.sidecar.support import (READY_TIMEOUT, SIDECAR_DIR, START_TIMEOUT, Sidecar, free_port, png_bytes,
                                   render_slide, wait_until)

# A PostScript page: Pillow would hand it to Ghostscript to draw it.
EPS = (b"%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 10 10\n%%EndComments\n"
       b"{ } loop\nshowpage\n%%EOF\n")

# Decodes each sample file in a fresh interpreter (so nothing of Pillow is loaded before) and
# reports, per file, the page's shape or the refusal, then which extra readers got loaded.
DECODE_SCRIPT = """
import json, sys
sys.path.insert(0, sys.argv[1])
from vornelda_ocr.page_image import BadImage, decode_page
results = {}
for path in sys.argv[2:]:
    with open(path, "rb") as f:
        data = f.read()
    try:
        results[path] = list(decode_page(data).shape)
    except BadImage as e:
        results[path] = [e.status, e.message]
loaded = sorted(m for m in sys.modules if m.startswith("PIL.") and m.endswith("ImagePlugin"))
print(json.dumps({"results": results, "loaded": loaded}))
"""


def running(pid: int) -> bool:
    try:
        with open(f"/proc/{pid}/stat") as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return False
    return state not in ("Z", "X")


def write_program(folder: str, name: str, body: str) -> None:
    path = os.path.join(folder, name)
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + body)
    os.chmod(path, 0o755)


class PageFormatsTest(unittest.TestCase):
    def test_only_png_jpeg_webp_and_bmp_reach_a_reader(self) -> None:
        from PIL import Image

        work = tempfile.TemporaryDirectory(prefix="page-formats-")
        self.addCleanup(work.cleanup)
        picture = Image.new("RGB", (24, 16), (200, 30, 30))
        samples = {}
        for kind in ("PNG", "JPEG", "WEBP", "BMP", "GIF", "TIFF", "PPM"):
            out = io.BytesIO()
            picture.save(out, format=kind)
            samples[kind] = out.getvalue()
        samples["EPS"] = EPS
        samples["PNG signature, no image"] = b"\x89PNG\r\n\x1a\n" + b"\0" * 64
        paths = {}
        for name, data in samples.items():
            paths[name] = os.path.join(work.name, name.replace(" ", "-").replace(",", "") + ".png")
            with open(paths[name], "wb") as f:
                f.write(data)

        # A Ghostscript that leaves a mark when anything runs it.
        bin_dir = os.path.join(work.name, "bin")
        os.mkdir(bin_dir)
        marker = os.path.join(work.name, "ghostscript-ran")
        write_program(bin_dir, "gs", f"touch '{marker}'\nexit 1\n")
        env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ.get("PATH", ""))
        run = subprocess.run([sys.executable, "-c", DECODE_SCRIPT, SIDECAR_DIR, *paths.values()],
                             env=env, capture_output=True, text=True, timeout=60)
        self.assertEqual(run.returncode, 0, run.stderr[-2000:])
        report = json.loads(run.stdout)

        for kind in ("PNG", "JPEG", "WEBP", "BMP"):
            with self.subTest(kind=kind):
                self.assertEqual(report["results"][paths[kind]], [16, 24, 3])
        refused = "The image could not be decoded: only PNG, JPEG, WebP and BMP images are accepted"
        for kind in ("GIF", "TIFF", "PPM", "EPS"):
            with self.subTest(kind=kind):
                self.assertEqual(report["results"][paths[kind]], [400, refused])
        self.assertEqual(report["results"][paths["PNG signature, no image"]][0], 400)
        self.assertFalse(os.path.exists(marker), "Ghostscript was run on a page")
        self.assertNotIn("PIL.EpsImagePlugin", report["loaded"])
        extra = set(report["loaded"]) - {"PIL.PngImagePlugin", "PIL.JpegImagePlugin", "PIL.WebPImagePlugin",
                                         "PIL.BmpImagePlugin", "PIL.MpoImagePlugin", "PIL.TiffImagePlugin"}
        self.assertEqual(extra, set(), "readers of other formats were loaded")


class ConcurrencyTest(unittest.TestCase):
    def test_listen_queue_holds_a_burst_of_sixty_connections(self) -> None:
        sys.path.insert(0, SIDECAR_DIR)
        from vornelda_ocr.http_api import OcrHttpServer

        port = free_port()
        # Listening but not yet accepting: every connection of the burst must wait in the queue.
        server = OcrHttpServer(port, service=None)  # type: ignore[arg-type]
        self.addCleanup(server.server_close)
        selector = selectors.DefaultSelector()
        sockets = []
        for _ in range(60):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", port))
            selector.register(s, selectors.EVENT_WRITE)
            sockets.append(s)
        self.addCleanup(lambda: [s.close() for s in sockets])
        connected, refused = 0, 0
        deadline = time.monotonic() + START_TIMEOUT
        while connected + refused < len(sockets) and time.monotonic() < deadline:
            for key, _ in selector.select(timeout=0.5):
                selector.unregister(key.fileobj)
                if key.fileobj.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0:
                    connected += 1
                else:
                    refused += 1
        self.assertEqual((connected, refused), (60, 0), "connections of the burst that completed, refused")

    def test_a_page_is_decoded_only_under_the_one_page_lock(self) -> None:
        sys.path.insert(0, SIDECAR_DIR)
        from vornelda_ocr import page_image
        from vornelda_ocr.engine_loader import READY
        from vornelda_ocr.http_api import OcrService, RequestError

        class Loader:
            labels = None

            def snapshot(self):
                return READY, "ready", object()

        service = OcrService("t", 1, Loader(), lama=None)  # type: ignore[arg-type]
        decoded = threading.Event()

        def fake_decode(data, *args, **kwargs):
            decoded.set()
            raise page_image.BadImage(400, "stand-in")

        body = json.dumps({"file": "aGVsbG8=", "fileType": 1}).encode()
        with mock.patch.object(page_image, "decode_page", fake_decode):
            errors = []

            def request() -> None:
                try:
                    service.recognise(body)
                except RequestError as e:
                    errors.append(e.message)

            with service.recognise_lock:  # another page is being worked on
                worker = threading.Thread(target=request, daemon=True)
                worker.start()
                self.assertFalse(decoded.wait(1.0), "a page was decoded while another held the lock")
            worker.join(READY_TIMEOUT)
        self.assertFalse(worker.is_alive(), "the page was not worked on once the lock was free")
        self.assertTrue(decoded.is_set())
        self.assertEqual(errors, ["stand-in"])


class ChildProgramsTest(unittest.TestCase):
    def test_programs_the_sidecar_runs_end_with_it(self) -> None:
        work = tempfile.TemporaryDirectory(prefix="sidecar-children-")
        self.addCleanup(work.cleanup)
        pid_file = os.path.join(work.name, "engine-program.pid")
        # The test engine runs tesseract for every page; this one never finishes.
        write_program(work.name, "tesseract", f"echo $$ > '{pid_file}'\nexec sleep 600\n")
        sidecar = Sidecar(extra_env={"PATH": work.name + os.pathsep + os.environ.get("PATH", "")})
        self.addCleanup(sidecar.stop)
        sidecar.wait_ready()
        self.assertEqual(os.getpgid(sidecar.process.pid), sidecar.process.pid,
                         "the sidecar does not lead a process group of its own")

        threading.Thread(target=lambda: self._ignore_errors(sidecar.ocr, png_bytes(render_slide())),
                         daemon=True).start()
        wait_until(lambda: os.path.exists(pid_file), READY_TIMEOUT, what="the engine to start its program on the page")
        with open(pid_file) as f:
            program = int(f.read().strip())
        self.addCleanup(lambda: running(program) and os.kill(program, signal.SIGKILL))
        self.assertEqual(os.getpgid(program), sidecar.process.pid)

        sidecar.process.send_signal(signal.SIGTERM)
        try:
            sidecar.process.wait(timeout=START_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.fail("the sidecar did not exit on SIGTERM")
        wait_until(lambda: not running(program), START_TIMEOUT, what="the engine's program to end with the sidecar")

    @staticmethod
    def _ignore_errors(call, *args) -> None:
        try:
            call(*args)
        except OSError:
            pass


if __name__ == "__main__":
    unittest.main()
