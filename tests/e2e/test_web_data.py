"""The web view's own data end to end: local storage and cache live in the application's
folders, and what an earlier build stored under the program's name moves there, kept."""

import shutil
import tempfile
import unittest
from pathlib import Path

from tests.e2e.engine_env import wait_until
from tests.e2e.harness import OFFLINE, WAIT, AppSession

IDENTIFIER = "com.vornelda.desktop.beta"
PROGRAM = "vornelda-desktop-beta"


class WebViewData(unittest.TestCase):
    def test_local_storage_is_kept_in_the_application_folder_and_moves_there_from_the_old_one(self):
        tmp = Path(tempfile.mkdtemp(prefix="vornelda-e2e-webdata-"))
        self.addCleanup(shutil.rmtree, tmp, True)
        data, cache = tmp / "data", tmp / "cache"

        with AppSession(env=OFFLINE, name="webdata-first", tmp=tmp) as app:
            app.wait_for_bridge()
            app.driver.execute("localStorage.setItem('e2e-kept', 'yes'); return true")
            wait_until(lambda: any((data / IDENTIFIER / "localstorage").glob("*.localstorage")), WAIT,
                       what="local storage in the application's data folder")
            wait_until(lambda: (cache / IDENTIFIER / "WebKitCache").is_dir(), WAIT,
                       what="the web cache in the application's cache folder")
        self.assertFalse((data / PROGRAM).exists())
        self.assertFalse((cache / PROGRAM).exists())

        # What an earlier build left: the web view's storage and cache under the program's name.
        (data / PROGRAM).mkdir()
        (cache / PROGRAM).mkdir()
        shutil.move(data / IDENTIFIER / "localstorage", data / PROGRAM / "localstorage")
        shutil.move(cache / IDENTIFIER / "WebKitCache", cache / PROGRAM / "WebKitCache")

        with AppSession(env=OFFLINE, name="webdata-second", tmp=tmp) as app:
            app.wait_for_bridge()
            self.assertEqual(app.driver.execute("return localStorage.getItem('e2e-kept')"), "yes")
        self.assertFalse((data / PROGRAM).exists())
        self.assertFalse((cache / PROGRAM).exists())
        self.assertTrue((cache / IDENTIFIER / "WebKitCache").is_dir())


if __name__ == "__main__":
    unittest.main()
