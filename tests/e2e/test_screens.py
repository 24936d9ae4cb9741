"""The History and Settings screens of the real application, driven like a user would."""

from __future__ import annotations

import json
import os
import subprocess
import time
import unittest
from pathlib import Path

from tests.e2e.engine_env import wait_until
from tests.e2e.harness import OFFLINE, WAIT, AppSession, SharedAppTest, require_program

IDENTIFIER = "com.vornelda.desktop.beta"

# Waits until two frames are painted, so a screenshot shows what the user sees.
SETTLE_SCRIPT = """
const done = arguments[0];
requestAnimationFrame(() => requestAnimationFrame(() => done(true)));
"""

# The names and meta lines of the History screen's rows, in screen order.
HISTORY_ROWS = """
const list = document.querySelector('[data-testid="history-list"]');
if (!list) return null;
return Array.from(list.querySelectorAll('li')).map((row) => ({
  name: row.querySelector('.font-semibold').textContent,
  meta: row.querySelector('.text-xs').textContent,
}));
"""


class ScreenDriver:
    """What the screen tests do with the page: find, click, read, photograph."""

    def __init__(self, app: AppSession):
        self.app = app

    def click_button(self, label: str) -> None:
        self.app.click(f"//button[normalize-space(.)={json.dumps(label)}]")

    def click_link(self, label: str) -> None:
        self.app.click(f"//a[normalize-space(.)={json.dumps(label)}]")

    def text(self) -> str:
        return self.app.driver.execute("return document.body.innerText")

    def wait_text(self, text: str, timeout: float = 20) -> None:
        self.app.wait_for("return document.body.innerText.includes(arguments[0])", timeout, text)

    def open(self, route: str, theme: str = "light", history_dir: str | None = None) -> None:
        self.app.open_route(route, theme, history_dir)

    def screenshot(self, name: str) -> None:
        self.app.driver.execute_async(SETTLE_SCRIPT)
        time.sleep(0.3)  # the compositor paints after the frame callback
        self.app.screenshot(name)

    def pick_folder_in_dialog(self, folder: Path) -> None:
        """Answers the native folder dialog: the location field takes the folder's path."""
        xdotool = require_program("xdotool")
        env = self.app.env()

        def dialog():
            ids = subprocess.run([xdotool, "search", "--onlyvisible", "--name", "Choose history folder"],
                                 env=env, capture_output=True, text=True).stdout.split()
            return ids[0] if ids else None

        window = wait_until(dialog, WAIT, what="the folder dialog")

        def keys(*args: str) -> None:
            subprocess.run([xdotool, *args], env=env, check=True)

        # With no folder of its own the dialog opens on its recent files, where a typed path
        # leads nowhere: go to the home folder first, then type the path into the location
        # field. A dialog still drawing itself may drop keys, so a dialog that stays open is
        # given the same keys again.
        for attempt in range(3):
            keys("windowfocus", "--sync", window)
            time.sleep(0.5 * (attempt + 1))
            keys("key", "--clearmodifiers", "alt+Home")
            time.sleep(0.5)
            keys("key", "--clearmodifiers", "ctrl+l")
            keys("key", "--clearmodifiers", "ctrl+a")
            keys("type", "--delay", "5", str(folder))
            time.sleep(0.5)
            keys("key", "Return")
            try:
                wait_until(lambda: dialog() is None, WAIT / 2, what="the folder dialog to close")
                return
            except AssertionError:
                if attempt == 2:
                    raise


class HistoryAndSettingsScreens(SharedAppTest):
    """One application without an engine (its setup fails at once on a closed local port)."""

    @classmethod
    def setUpClass(cls):
        cls.start_shared_app(AppSession(env=OFFLINE, name="screens"))
        cls.page = ScreenDriver(cls.app)
        cls.default_history = cls.app.tmp / "data" / IDENTIFIER / "History"

    def plant(self, folder: Path, names_and_ages: list[tuple[str, int, int]]) -> None:
        """Writes presentations of the given sizes, each `age` seconds old."""
        folder.mkdir(parents=True, exist_ok=True)
        now = time.time()
        for name, size, age in names_and_ages:
            path = folder / name
            path.write_bytes(b"P" * size)
            os.utime(path, (now - age, now - age))

    def test_a_folder_chosen_on_settings_is_listed_on_history(self):
        chosen = self.app.tmp / "home" / "My Decks"
        self.plant(chosen, [("older.pptx", 1536, 300), ("newest.PPTX", 2_621_440, 10),
                            ("middle.pptx", 100, 120)])
        (chosen / "notes.txt").write_text("not a presentation")
        self.plant(self.default_history, [("in-the-default-folder.pptx", 10, 5)])

        self.page.open("/settings")
        self.page.wait_text(str(self.default_history))
        self.page.click_button("Change")
        self.page.pick_folder_in_dialog(chosen)
        self.page.wait_text(str(chosen))
        self.assertEqual(self.app.driver.execute("return localStorage.getItem('vornelda.historyDirectory')"),
                         str(chosen))

        self.page.click_link("History")
        rows = self.app.wait_for(f"{HISTORY_ROWS}")
        self.assertEqual([row["name"] for row in rows], ["newest.PPTX", "middle.pptx", "older.pptx"])
        self.assertTrue(rows[0]["meta"].endswith(" · 2.5 MB"), rows[0])
        self.assertTrue(rows[1]["meta"].endswith(" · 100 B"), rows[1])
        self.assertTrue(rows[2]["meta"].endswith(" · 1.5 KB"), rows[2])
        self.assertEqual(self.app.driver.execute(
            "return document.querySelector('[data-testid=\"history-folder\"]').textContent"), str(chosen))

    def test_screenshots_of_both_screens_in_both_themes(self):
        folder = self.app.tmp / "home" / "Shown"
        self.plant(folder, [("vornelda-images-1765962000000.pptx", 48_213, 3600),
                            ("vornelda-pdf-1765965600000.pptx", 1_342_177, 60)])
        for theme in ("light", "dark"):
            with self.subTest(theme=theme):
                self.page.open("/settings", theme=theme, history_dir=str(folder))
                self.page.wait_text(str(folder))
                self.app.wait_for(
                    "return document.documentElement.classList.contains('dark') === arguments[0]",
                    10, theme == "dark")
                self.assertIn("Ready to check", self.page.text())
                self.page.screenshot(f"settings-{theme}")

                self.page.open("/history", theme=theme, history_dir=str(folder))
                rows = self.app.wait_for(HISTORY_ROWS)
                self.assertEqual([r["name"] for r in rows],
                                 ["vornelda-pdf-1765965600000.pptx", "vornelda-images-1765962000000.pptx"])
                self.page.screenshot(f"history-{theme}")

    def test_an_empty_history_folder(self):
        empty = self.app.tmp / "home" / "Empty"
        empty.mkdir(parents=True, exist_ok=True)
        self.page.open("/history", history_dir=str(empty))
        self.page.wait_text("No conversions yet")
        self.assertIn("Finished PowerPoint files will appear here automatically.", self.page.text())
        self.assertIn(str(empty), self.page.text())


if __name__ == "__main__":
    unittest.main()
