"""Precise erasure starts working once the LaMa install has put PyTorch into the environment,
without the sidecar being restarted (the install does not restart it)."""

from __future__ import annotations

import importlib.util
import os
import sys
import tempfile
import unittest

from tests.sidecar import support  # noqa: F401 - puts the sidecar package on the path
from vornelda_ocr.erasure import ErasureUnavailable, LamaEraser

STAND_IN_TORCH = '''
loaded = []


class _Model:
    def eval(self):
        return self


class jit:
    @staticmethod
    def load(path, map_location=None):
        loaded.append((path, map_location))
        return _Model()
'''


@unittest.skipIf(importlib.util.find_spec("torch") is not None, "a real PyTorch is installed here")
class PyTorchInstalledWhileRunningTest(unittest.TestCase):
    def test_pytorch_installed_after_a_refusal_is_picked_up(self) -> None:
        site = tempfile.TemporaryDirectory(prefix="site-packages-")
        models = tempfile.TemporaryDirectory(prefix="models-")
        self.addCleanup(site.cleanup)
        self.addCleanup(models.cleanup)
        model = os.path.join(models.name, "big-lama.pt")
        with open(model, "wb") as f:
            f.write(b"model")
        sys.path.insert(0, site.name)
        self.addCleanup(sys.path.remove, site.name)
        self.addCleanup(sys.modules.pop, "torch", None)

        eraser = LamaEraser(model)
        with self.assertRaises(ErasureUnavailable) as raised:
            eraser.ensure_available()
        self.assertIn("PyTorch is missing", str(raised.exception))

        # pip installs PyTorch into the environment's package folder. The folder keeps its
        # timestamp (as on a file system with coarse times), so only dropping the import
        # system's caches lets the running sidecar see the new package.
        before = os.stat(site.name)
        os.makedirs(os.path.join(site.name, "torch"))
        with open(os.path.join(site.name, "torch", "__init__.py"), "w", encoding="utf-8") as f:
            f.write(STAND_IN_TORCH)
        os.utime(site.name, ns=(before.st_atime_ns, before.st_mtime_ns))

        eraser.ensure_available()
        self.assertEqual(sys.modules["torch"].loaded, [(model, "cpu")])


if __name__ == "__main__":
    unittest.main()
