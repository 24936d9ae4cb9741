"""Self-update end to end: the real application, installed in a folder of its own, checks a feed
on 127.0.0.1, downloads a package signed with minisign and a throw-away key, and restarts as the
new version; a package with a bad signature, one signed as another release, one above the size
limit, one whose executable does not start and a missing feed change nothing, and a restart that
cannot start the new version puts the running one back."""

import base64
import functools
import hashlib
import json
import http.server
import os
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest
from pathlib import Path

from tests.e2e.engine_env import wait_until
from tests.e2e.harness import OFFLINE, REPO, WAIT, AppSession, SharedAppTest, WebDriverError, app_path, require_program

APP_ORIGIN = "vornelda://localhost"
EXECUTABLE = "vornelda-desktop-beta"
# Bytes after the end of an ELF file do not change how it runs: they tell the new build apart.
NEW_VERSION_MARK = b"\n--vornelda e2e update 1.0.1--\n"
# The package size limit of the refusal tests: far below any package of the real build.
PACKAGE_LIMIT = 1 << 20


class FeedServer:
    """Serves a folder on 127.0.0.1 (a missing file answers 404)."""

    def __init__(self, root: Path):
        handler = functools.partial(_QuietHandler, directory=str(root))
        self.server = _QuietServer(("127.0.0.1", 0), handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        self.base = f"http://127.0.0.1:{self.server.server_address[1]}"

    def close(self) -> None:
        self.server.shutdown()
        self.server.server_close()


class _QuietServer(http.server.ThreadingHTTPServer):
    def handle_error(self, request, client_address) -> None:
        pass  # a client that stops reading (a download refused midway) is not the feed's fault


class _QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args) -> None:
        pass


def snapshot(folder: Path) -> dict[str, str]:
    """Every file below a folder with its digest."""
    return {str(p.relative_to(folder)): hashlib.sha256(p.read_bytes()).hexdigest()
            for p in sorted(folder.rglob("*")) if p.is_file() and not p.is_symlink()}


class UpdateFixture:
    """An installed copy of the build, a throw-away key, and a feed folder that the tests fill."""

    def __init__(self):
        require_program("minisign")
        self.tmp = Path(tempfile.mkdtemp(prefix="vornelda-update-e2e-"))
        self.install = self.tmp / "opt" / "vornelda"
        shutil.copytree(app_path().parent, self.install, symlinks=True)
        self.feed_dir = self.tmp / "feed"
        self.feed_dir.mkdir()
        self.server = FeedServer(self.feed_dir)
        self.keys = self.tmp / "keys"
        self.keys.mkdir()
        for name in ("release", "stranger"):
            subprocess.run(["minisign", "-G", "-W", "-p", str(self.keys / f"{name}.pub"),
                            "-s", str(self.keys / f"{name}.key")], check=True, capture_output=True)

    @property
    def executable(self) -> Path:
        return self.install / EXECUTABLE

    def env(self) -> dict[str, str]:
        return {**OFFLINE,
                "VORNELDA_UPDATER_URL": f"{self.server.base}/latest.json",
                "VORNELDA_UPDATER_PUBKEY": base64.b64encode((self.keys / "release.pub").read_bytes()).decode()}

    def publish(self, signed_by: str = "release", executable: bytes | None = None) -> Path:
        """Builds version 1.0.1 (the installed build, marked, or with the given executable) with
        the project's script and publishes it; returns the folder the package was made from."""
        new_app = self.tmp / "new-app"
        shutil.rmtree(new_app, ignore_errors=True)
        shutil.copytree(app_path().parent, new_app, symlinks=True)
        if executable is None:
            with open(new_app / EXECUTABLE, "ab") as out:
                out.write(NEW_VERSION_MARK)
        else:
            (new_app / EXECUTABLE).write_bytes(executable)
        subprocess.run([str(REPO / "scripts" / "make-update.sh"), "--version", "1.0.1", "--app", str(new_app),
                        "--out", str(self.feed_dir), "--key", str(self.keys / f"{signed_by}.key"),
                        "--base-url", self.server.base], check=True, capture_output=True)
        return new_app

    def feed(self) -> dict:
        return json.loads((self.feed_dir / "latest.json").read_text())

    def beside_install(self) -> list[str]:
        return sorted(p.name for p in self.install.parent.iterdir())

    def close(self) -> None:
        self.server.close()
        shutil.rmtree(self.tmp, ignore_errors=True)


# What earlier runs left beside the install folder: a killed update's part of a package, and the
# previous version of an update whose process has since ended.
LEFT_OVER = {".vornelda.update-Kill01": "package.tar.gz", ".vornelda.update-Done01": "previous/" + EXECUTABLE}


class UpdateRefusals(SharedAppTest):
    @classmethod
    def setUpClass(cls):
        cls.fixture = UpdateFixture()
        cls.addClassCleanup(cls.fixture.close)
        ten_minutes_ago = time.time() - 600
        for name, inner in LEFT_OVER.items():
            leftover = cls.fixture.install.parent / name
            (leftover / inner).parent.mkdir(parents=True, exist_ok=True)
            (leftover / inner).write_bytes(b"left over")
            os.utime(leftover, (ten_minutes_ago, ten_minutes_ago))
        os.utime(cls.fixture.install.parent / ".vornelda.update-Done01", None)  # young, but finished
        env = {**cls.fixture.env(), "VORNELDA_UPDATER_MAX_SIZE": str(PACKAGE_LIMIT)}
        cls.start_shared_app(AppSession(env=env, name="update-refusals", binary=cls.fixture.executable))

    def setUp(self):
        super().setUp()
        for entry in self.fixture.feed_dir.iterdir():
            entry.unlink()

    def test_a_missing_feed_is_the_missing_manifest_error(self):
        answer = self.app.invoke("plugin:updater|check", {"timeout": 30000})
        self.assertFalse(answer["ok"], answer)
        self.assertTrue(answer["error"].startswith("Could not fetch a valid release JSON"), answer)
        self.assertIn("404", answer["error"])

    def test_a_package_with_a_bad_signature_is_refused_and_nothing_changes(self):
        before = snapshot(self.fixture.install)
        self.fixture.publish(signed_by="stranger")
        found = self.app.invoke("plugin:updater|check", {"timeout": 30000})
        self.assertTrue(found["ok"], found)
        self.assertEqual(found["value"]["version"], "1.0.1")
        answer = self.app.invoke("plugin:updater|download_and_install", {"version": "1.0.1"})
        self.assertFalse(answer["ok"], answer)
        self.assertEqual(answer["error"], "the update's signature could not be verified: "
                                          "the package was signed with another key")
        self.assertEqual(snapshot(self.fixture.install), before)
        self.assertEqual(sorted(p.name for p in self.fixture.install.parent.iterdir()), ["vornelda"])

    def test_a_package_signed_as_another_release_or_above_the_size_limit_is_refused(self):
        before = snapshot(self.fixture.install)
        self.fixture.publish()
        feed = self.fixture.feed()
        cases = [
            # The validly signed 1.0.1 package offered as 9.9.9.
            ("9.9.9", 'the update is signed as "vornelda-desktop-beta 1.0.1 linux-x86_64", '
                      'not as "vornelda-desktop-beta 9.9.9 linux-x86_64"'),
            ("1.0.1", f"the update could not be downloaded: the package is larger than {PACKAGE_LIMIT} bytes"),
        ]
        for version, error in cases:
            with self.subTest(version=version):
                (self.fixture.feed_dir / "latest.json").write_text(json.dumps({**feed, "version": version}))
                found = self.app.invoke("plugin:updater|check", {"timeout": 30000})
                self.assertEqual(found.get("value", {}).get("version"), version, found)
                answer = self.app.invoke("plugin:updater|download_and_install", {"version": version})
                self.assertEqual(answer, {"ok": False, "error": error})
                self.assertEqual(snapshot(self.fixture.install), before)
                self.assertEqual(self.fixture.beside_install(), ["vornelda"])

    def test_staging_folders_left_by_earlier_runs_are_gone_after_the_start(self):
        for name in LEFT_OVER:
            self.assertFalse((self.fixture.install.parent / name).exists(), name)
        self.assertEqual(self.fixture.beside_install(), ["vornelda"])


class TheVersionProbe(unittest.TestCase):
    def test_the_executable_prints_its_version_and_opens_no_window(self):
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        done = subprocess.run([str(app_path()), "--version"], env=env, capture_output=True, text=True, timeout=60)
        self.assertEqual((done.returncode, done.stdout, done.stderr), (0, "1.0.0\n", ""))


class UpdateInstalls(unittest.TestCase):
    def test_the_update_installs_and_the_application_restarts_as_the_new_version(self):
        fixture = UpdateFixture()
        self.addCleanup(fixture.close)
        new_app = fixture.publish()
        app = self.enterContext(AppSession(env=fixture.env(), name="update-installs", binary=fixture.executable))
        app.wait_for_bridge()
        pid = app.app_pid()
        self.assertIsNotNone(pid)

        found = app.invoke("plugin:updater|check", {"timeout": 30000})
        self.assertTrue(found["ok"], found)
        self.assertEqual((found["value"]["version"], found["value"]["currentVersion"]), ("1.0.1", "1.0.0"))

        app.driver.execute_async("""
            const done = arguments[0];
            window.__updateEvents = [];
            window.vornelda.listen("e2e-update", (e) => window.__updateEvents.push(e)).then(() => done(true));
        """)
        installed = app.invoke("plugin:updater|download_and_install",
                               {"version": "1.0.1", "onEvent": "e2e-update"})
        self.assertTrue(installed["ok"], installed)
        events = app.wait_for("""
            const e = window.__updateEvents;
            return e.length && e[e.length - 1].event === "Finished" && e;""")
        package = next(fixture.feed_dir.glob("*.tar.gz"))
        self.assertEqual(events[0], {"event": "Started", "data": {"contentLength": package.stat().st_size}})
        self.assertEqual(sum(e["data"]["chunkLength"] for e in events[1:-1]), package.stat().st_size)
        self.assertEqual({e["event"] for e in events[1:-1]}, {"Progress"})

        # The new folder is in place; the running process runs on from the previous one, kept
        # whole beside it until the restart.
        self.assertEqual(snapshot(fixture.install), snapshot(new_app))
        kept = [name for name in fixture.beside_install() if name != "vornelda"]
        self.assertEqual(len(kept), 1, kept)
        previous = fixture.install.parent / kept[0] / "previous"
        self.assertEqual(os.readlink(f"/proc/{pid}/exe"), str(previous / EXECUTABLE))
        self.assertEqual(snapshot(previous), snapshot(app_path().parent))

        # The page restarts the application through the process plugin, as the update flow does.
        try:
            app.driver.execute("window.vornelda.invoke('plugin:process|restart', {}); return true")
        except WebDriverError:
            pass  # the page may be gone before WebDriver hears back: the restart replaces the process
        wait_until(lambda: os.readlink(f"/proc/{pid}/exe") == str(fixture.executable), 2 * WAIT,
                   what="the process to run the new executable")
        self.addCleanup(lambda: _kill(pid))
        self.assertTrue(Path(f"/proc/{pid}/exe").read_bytes().endswith(NEW_VERSION_MARK))
        wait_until(lambda: "Vornelda" in app.x_window_title().splitlines(), 2 * WAIT,
                   what="the restarted application's window")
        # The new process, no longer holding the previous version, removes it at its start.
        self.assertEqual(fixture.beside_install(), ["vornelda"])

    def test_a_restart_that_cannot_start_the_new_version_puts_the_running_one_back(self):
        fixture = UpdateFixture()
        self.addCleanup(fixture.close)
        before = snapshot(fixture.install)
        fixture.publish()
        app = self.enterContext(AppSession(env=fixture.env(), name="update-restart-fails",
                                           binary=fixture.executable))
        app.wait_for_bridge()
        pid = app.app_pid()
        self.assertTrue(app.invoke("plugin:updater|check", {"timeout": 30000})["ok"])
        installed = app.invoke("plugin:updater|download_and_install", {"version": "1.0.1"})
        self.assertTrue(installed["ok"], installed)
        # Between the install and the restart the new executable can no longer be run.
        fixture.executable.chmod(0o644)

        answer = app.invoke("plugin:process|restart")
        self.assertEqual(answer, {"ok": False, "error": "the application could not be restarted: Permission denied"})
        self.assertEqual(os.readlink(f"/proc/{pid}/exe"), str(fixture.executable))
        self.assertEqual(snapshot(fixture.install), before)
        self.assertEqual(fixture.beside_install(), ["vornelda"])
        # The application goes on: the page still reaches the native side.
        self.assertTrue(app.invoke("plugin:updater|check", {"timeout": 30000})["ok"])


class UpdateFlowOnSettings(unittest.TestCase):
    """The Settings screen's "App Update" row over the real updater: what the user sees."""

    def button(self, label: str) -> None:
        self.app.click(f"//button[normalize-space(.)={json.dumps(label)}]")

    def wait_text(self, text: str, timeout: float = 2 * WAIT) -> None:
        self.app.wait_for("return document.body.innerText.includes(arguments[0])", timeout, text)

    def open_settings(self) -> None:
        self.app.driver.navigate(f"{APP_ORIGIN}/settings")
        self.app.wait_for_bridge()
        self.wait_text("Ready to check")

    def test_missing_feed_bad_signature_unstartable_build_and_a_good_update_as_the_row_shows_them(self):
        fixture = UpdateFixture()
        self.addCleanup(fixture.close)
        self.app = self.enterContext(AppSession(env=fixture.env(), name="update-settings", binary=fixture.executable))
        self.app.wait_for_bridge()
        pid = self.app.app_pid()
        before = snapshot(fixture.install)

        self.open_settings()
        self.button("Check Update")
        self.wait_text("No update manifest")

        fixture.publish(signed_by="stranger")
        self.button("Check Update")
        self.wait_text("Version 1.0.1 available")
        self.app.screenshot("update-available")
        self.button("Update")
        self.wait_text("Update failed")
        self.assertIn("Failed to update: the update's signature could not be verified", self.app.driver.execute(
            "return document.body.innerText"))
        self.app.screenshot("update-failed")
        self.assertEqual(snapshot(fixture.install), before)

        # A validly signed package whose executable cannot be run is not put in place.
        fixture.publish(executable=b"not a program\n")
        self.button("Check Update")
        self.wait_text("Version 1.0.1 available")
        self.button("Update")
        self.wait_text("Failed to update: the new version does not start: Exec format error")
        self.wait_text("Update failed")
        self.assertEqual(snapshot(fixture.install), before)
        self.assertEqual(fixture.beside_install(), ["vornelda"])
        self.assertEqual(os.readlink(f"/proc/{pid}/exe"), str(fixture.executable))

        new_app = fixture.publish()
        self.button("Check Update")
        self.wait_text("Version 1.0.1 available")
        self.button("Update")
        # The row installs, then the page restarts the application into the new version.
        self.addCleanup(lambda: _kill(pid))
        wait_until(lambda: runs_new_version(pid), 120, interval=0.5, what="the process to run the new version")
        self.assertEqual(os.readlink(f"/proc/{pid}/exe"), str(fixture.executable))
        self.assertEqual(snapshot(fixture.install), snapshot(new_app))


def runs_new_version(pid: int) -> bool:
    """Whether the process's running image is the marked new build."""
    try:
        return Path(f"/proc/{pid}/exe").read_bytes().endswith(NEW_VERSION_MARK)
    except OSError:
        return False


def _kill(pid: int) -> None:
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


if __name__ == "__main__":
    unittest.main()
