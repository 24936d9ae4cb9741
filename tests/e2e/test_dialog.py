"""The native save dialog end to end: choosing a file that exists asks before replacing it."""

import subprocess
import unittest

from tests.e2e.engine_env import wait_until
from tests.e2e.harness import OUT_DIR, AppSession, require_program

OFFLINE = {"VORNELDA_PYTHON_URL": "http://127.0.0.1:9/python.tar.gz"}

START_SAVE = """
window.__saved = "pending";
window.vornelda.dialog.save({defaultPath: arguments[0]})
  .then((path) => { window.__saved = path; }, (error) => { window.__saved = "error: " + error; });
return true;
"""


class SaveDialog(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.app = AppSession(env=OFFLINE, name="save-dialog")
        cls.app.__enter__()
        cls.app.wait_for_bridge()
        cls.xdotool = require_program("xdotool")

    @classmethod
    def tearDownClass(cls):
        cls.app.__exit__(None, None, None)

    def visible(self) -> set[str]:
        """The visible X windows (the dialog's question has no title, so every one counts)."""
        return set(subprocess.run([self.xdotool, "search", "--onlyvisible", "--name", ".*"], env=self.app.env(),
                                  capture_output=True, text=True).stdout.split())

    def title(self, window: str) -> str:
        return subprocess.run([self.xdotool, "getwindowname", window], env=self.app.env(), capture_output=True,
                              text=True).stdout.strip()

    def key(self, key: str, window: str | None = None) -> None:
        env = self.app.env()
        if window is not None:
            subprocess.run([self.xdotool, "windowfocus", "--sync", window], env=env, check=True)
        subprocess.run([self.xdotool, "key", "--clearmodifiers", key], env=env, check=True)

    def saved(self):
        return self.app.driver.execute("return window.__saved")

    def choose_existing(self):
        """Opens the save dialog on a file that exists and accepts its name; returns the file,
        the chooser and the windows of the question that follows."""
        existing = self.app.home / "deck.pptx"
        existing.write_bytes(b"kept")
        before = self.visible()
        self.app.driver.execute(START_SAVE, str(existing))
        chooser = wait_until(lambda: next((w for w in self.visible() - before
                                           if self.title(w) not in ("", "Vornelda")), None), 20,
                             what="the save dialog")
        with_chooser = self.visible()
        self.key("Return", chooser)  # the name field holds the existing file's name
        question = wait_until(lambda: self.visible() - with_chooser, 20, what="the question before replacing")
        return existing, chooser, question

    def test_an_existing_file_is_replaced_only_after_a_yes(self):
        existing, chooser, question = self.choose_existing()
        OUT_DIR.mkdir(parents=True, exist_ok=True)
        subprocess.run(["import", "-window", "root", str(OUT_DIR / "save-dialog-question.png")],
                       env=self.app.env(), check=False)
        self.assertEqual(self.saved(), "pending")
        # Declining goes back to the chooser; cancelling that chooses nothing.
        self.key("Escape")
        wait_until(lambda: not (question & self.visible()), 20, what="the question to close")
        self.assertEqual(self.saved(), "pending")
        self.key("Escape", chooser)
        self.assertEqual(wait_until(lambda: self.saved() != "pending" and [self.saved()], 20), [None])
        self.assertEqual(existing.read_bytes(), b"kept")

        existing, chooser, question = self.choose_existing()
        self.key("alt+r")  # "Replace"
        self.assertEqual(wait_until(lambda: self.saved() != "pending" and [self.saved()], 20), [str(existing)])


if __name__ == "__main__":
    unittest.main()
