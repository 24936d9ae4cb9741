"""The conversion history commands, called once from the page of the real application."""

from __future__ import annotations

import os
import time
import unittest
from pathlib import Path

from tests.e2e.harness import OFFLINE, AppSession, SharedAppTest

IDENTIFIER = "com.vornelda.desktop.beta"
HISTORY_FILE_KEYS = ["name", "path", "size", "modified"]


class HistoryThroughTheAppTest(SharedAppTest):
    @classmethod
    def setUpClass(cls):
        cls.start_shared_app(AppSession(env=OFFLINE, name="history"))
        cls.data_dir = cls.app.tmp / "data" / IDENTIFIER
        cls.cache_dir = cls.app.tmp / "cache" / IDENTIFIER

    def call(self, name: str, args: dict | None = None):
        answer = self.app.invoke(name, args or {})
        self.assertTrue(answer.get("ok"), f"{name} was rejected: {answer.get('error')}")
        return answer["value"]

    def test_default_folder_file_and_list(self):
        history = self.data_dir / "History"
        self.assertFalse(history.exists())

        # No folder chosen: the folder History of the data folder, created on the way.
        self.assertEqual(self.call("get_history_directory"), str(history))
        self.assertTrue(history.is_dir())
        self.assertEqual(self.call("get_history_directory", {"historyDir": None}), str(history))

        # A presentation as the conversion leaves it in the cache folder.
        produced = self.cache_dir / "pptx" / f"desktop-beta-{int(time.time() * 1000)}.pptx"
        produced.parent.mkdir(parents=True, exist_ok=True)
        content = b"PK\x03\x04" + bytes(range(256)) * 40
        produced.write_bytes(content)

        before_ms = int(time.time() * 1000)
        record = self.call("save_history_file",
                           {"sourcePath": str(produced), "historyDir": None, "sourceKind": "pdf"})
        after_ms = int(time.time() * 1000)

        self.assertEqual(list(record), HISTORY_FILE_KEYS)
        filed = Path(record["path"])
        self.assertEqual(filed.parent, history)
        self.assertEqual(record["name"], filed.name)
        self.assertRegex(record["name"], r"^vornelda-pdf-\d+\.pptx$")
        stamp = int(record["name"][len("vornelda-pdf-"):-len(".pptx")])
        self.assertTrue(before_ms - 1000 <= stamp <= after_ms + 1000, (before_ms, stamp, after_ms))
        self.assertEqual(filed.read_bytes(), content)
        self.assertEqual(record["size"], len(content))
        self.assertEqual(record["modified"], os.stat(filed).st_mtime_ns // 1_000_000)
        self.assertEqual(produced.read_bytes(), content, "the source must stay in place")

        # A second filing of the same kind never lands on the first copy.
        second = self.call("save_history_file",
                           {"sourcePath": str(produced), "sourceKind": "pdf"})
        self.assertNotEqual(second["path"], record["path"])
        self.assertEqual(filed.read_bytes(), content)

        listed = self.call("list_history_files")
        self.assertEqual(sorted(entry["path"] for entry in listed), sorted([record["path"], second["path"]]))
        for entry in listed:
            self.assertEqual(list(entry), HISTORY_FILE_KEYS)
        self.assertEqual(next(e for e in listed if e["path"] == record["path"]), record)
        modified = [entry["modified"] for entry in listed]
        self.assertEqual(modified, sorted(modified, reverse=True), "newest first")

    def test_errors_reach_the_page_as_text(self):
        missing = str(self.cache_dir / "pptx" / "never-written.pptx")
        answer = self.app.invoke("save_history_file",
                                 {"sourcePath": missing, "historyDir": None, "sourceKind": "images"})
        self.assertFalse(answer["ok"])
        self.assertEqual(answer["error"], f"Generated file not found: {missing}")

        blocked = self.app.tmp / "a-file"
        blocked.write_text("in the way")
        answer = self.app.invoke("get_history_directory", {"historyDir": f"  {blocked}/History\n"})
        self.assertFalse(answer["ok"])
        self.assertTrue(answer["error"].startswith(f"Unable to create history directory {blocked}/History: "),
                        answer["error"])


if __name__ == "__main__":
    unittest.main()
