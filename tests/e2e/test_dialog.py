"""The native save dialog end to end: choosing a file that exists asks before replacing it; a name
typed without an extension gets the filter's, and the question is about the name written."""

import subprocess
import unittest

from tests.e2e.engine_env import wait_until
from tests.e2e.harness import OFFLINE, OUT_DIR, WAIT, AppSession, SharedAppTest, require_program


START_SAVE = """
window.__saved = "pending";
window.vornelda.dialog.save(Object.assign({defaultPath: arguments[0]}, arguments[1] || {}))
  .then((path) => { window.__saved = path; }, (error) => { window.__saved = "error: " + error; });
return true;
"""


class SaveDialog(SharedAppTest):
    @classmethod
    def setUpClass(cls):
        cls.xdotool = require_program("xdotool")
        cls.start_shared_app(AppSession(env=OFFLINE, name="save-dialog"))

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
        question = wait_until(lambda: self.visible() - with_chooser, WAIT, what="the question before replacing")
        return existing, chooser, question

    def test_an_existing_file_is_replaced_only_after_a_yes(self):
        existing, chooser, question = self.choose_existing()
        OUT_DIR.mkdir(parents=True, exist_ok=True)
        subprocess.run(["import", "-window", "root", str(OUT_DIR / "save-dialog-question.png")],
                       env=self.app.env(), check=False)
        self.assertEqual(self.saved(), "pending")
        # Declining goes back to the chooser; cancelling that chooses nothing.
        self.key("Escape")
        wait_until(lambda: not (question & self.visible()), WAIT, what="the question to close")
        self.assertEqual(self.saved(), "pending")
        self.key("Escape", chooser)
        self.assertEqual(wait_until(lambda: self.saved() != "pending" and [self.saved()], WAIT), [None])
        self.assertEqual(existing.read_bytes(), b"kept")

        existing, chooser, question = self.choose_existing()
        self.key("alt+r")  # "Replace"
        self.assertEqual(wait_until(lambda: self.saved() != "pending" and [self.saved()], WAIT), [str(existing)])

    def accept_name(self, folder, name: str, options: dict):
        """Opens the save dialog in a folder with a bare name in its name field (what the user
        typed) and the page's filters, and accepts it; returns the windows shown with the chooser."""
        before = self.visible()
        self.app.driver.execute(START_SAVE, str(folder / name), options)
        chooser = wait_until(lambda: next((w for w in self.visible() - before
                                           if self.title(w) not in ("", "Vornelda")), None), 20,
                             what="the save dialog")
        with_chooser = self.visible()
        # "Save" (Return would first take the entry's completion when a deck.pptx is listed).
        self.key("alt+s", chooser)
        return with_chooser

    def test_a_name_without_extension_gets_the_filter_extension(self):
        folder = self.app.home / "chosen folder"
        folder.mkdir(exist_ok=True)
        final = folder / "deck.pptx"
        pptx = {"title": "Save Deck", "filters": [{"name": "PowerPoint", "extensions": ["pptx"]}]}

        self.accept_name(folder, "deck", pptx)
        self.assertEqual(wait_until(lambda: self.saved() != "pending" and [self.saved()], WAIT), [str(final)])
        # The grant is for the name written, not the name typed.
        written = self.app.invoke("plugin:fs|exists", {"path": str(final)})
        self.assertEqual(written, {"ok": True, "value": False})
        self.assertEqual(self.app.invoke("plugin:fs|exists", {"path": str(folder / "deck")})["ok"], False)

        # Now deck.pptx exists: the question is asked about it (GTK has nothing to ask about "deck").
        final.write_bytes(b"kept")
        with_app = self.visible()
        with_chooser = self.accept_name(folder, "deck", pptx)
        question = wait_until(lambda: self.visible() - with_chooser, WAIT, what="the question about deck.pptx")
        OUT_DIR.mkdir(parents=True, exist_ok=True)
        subprocess.run(["import", "-window", "root", str(OUT_DIR / "save-dialog-extension-question.png")],
                       env=self.app.env(), check=False)
        self.assertEqual(self.saved(), "pending")
        self.key("Escape")  # declined: back to the chooser, nothing chosen yet
        wait_until(lambda: not (question & self.visible()), WAIT, what="the question to close")
        chooser_again = wait_until(lambda: next((w for w in self.visible() - with_app
                                                 if self.title(w) == "Save Deck"), None), 20,
                                   what="the save dialog again")
        self.assertEqual(self.saved(), "pending")
        self.key("Escape", chooser_again)
        self.assertEqual(wait_until(lambda: self.saved() != "pending" and [self.saved()], WAIT), [None])
        self.assertEqual(final.read_bytes(), b"kept")

        # Accepting the question returns the final name.
        with_chooser = self.accept_name(folder, "deck", pptx)
        wait_until(lambda: self.visible() - with_chooser, WAIT, what="the question about deck.pptx")
        self.key("alt+r")  # "Replace"
        self.assertEqual(wait_until(lambda: self.saved() != "pending" and [self.saved()], WAIT), [str(final)])

        # Without filters the name stays as typed.
        self.accept_name(folder, "notes", {})
        self.assertEqual(wait_until(lambda: self.saved() != "pending" and [self.saved()], WAIT), [str(folder / "notes")])


if __name__ == "__main__":
    unittest.main()
