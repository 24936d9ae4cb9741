"""Start-up failures end the process with status 101 and the fixed message."""

import os
import subprocess
import tempfile
import unittest

from tests.e2e.harness import WAIT, app_path


class StartupFailure(unittest.TestCase):
    def test_no_display_is_fatal_with_status_101(self):
        with tempfile.TemporaryDirectory() as tmp:
            env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
            env.update({"HOME": tmp, "XDG_DATA_HOME": tmp, "XDG_CACHE_HOME": tmp, "XDG_CONFIG_HOME": tmp,
                        "GSETTINGS_BACKEND": "memory"})
            done = subprocess.run([str(app_path())], env=env, stdin=subprocess.DEVNULL, capture_output=True,
                                  text=True, timeout=WAIT)
        self.assertEqual(done.returncode, 101, done.stderr)
        self.assertIn("error while running Vornelda desktop beta: ", done.stderr)


if __name__ == "__main__":
    unittest.main()
