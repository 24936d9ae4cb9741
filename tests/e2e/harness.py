"""End-to-end harness: the real application under Xvfb, driven through WebKitWebDriver.

Each AppSession gets its own X server, its own WebDriver and its own XDG folders in a
temporary directory, so tests never touch the user's data. Everything listens on 127.0.0.1.

Environment:
  VORNELDA_APP   the executable (default: <repo>/build/app/vornelda-desktop-beta)
"""

from __future__ import annotations

import base64
import json
import os
import shutil
import socket
import subprocess
import tempfile
import time
import unittest
import urllib.error
import urllib.request
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
OUT_DIR = Path(__file__).resolve().parent / "out"
DEFAULT_APP = REPO / "build" / "app" / "vornelda-desktop-beta"
# An environment whose engine setup fails at once and reaches no other host: the first download
# points at a closed local port. For tests of everything but the engine.
OFFLINE = {"VORNELDA_PYTHON_URL": "http://127.0.0.1:9/python.tar.gz"}
# Every download and the update feed the application knows, pointed at a closed local port: what
# every session starts from, so a test that does not name a setting never lets the application
# reach another host with it (tests/e2e/test_offline_world.py keeps this list complete).
DOWNLOAD_SETTINGS = ("VORNELDA_PYTHON", "VORNELDA_RAPID_DET", "VORNELDA_RAPID_REC", "VORNELDA_RAPID_CLS",
                     "VORNELDA_PADDLE_DET", "VORNELDA_PADDLE_REC", "VORNELDA_LAMA")
NO_DOWNLOADS = {**{f"{name}_URL": f"http://127.0.0.1:9/{name.lower()}" for name in DOWNLOAD_SETTINGS},
                "VORNELDA_UPDATER_URL": "http://127.0.0.1:9/latest.json"}
# Waits are long enough for a busy two-core machine; they cost nothing unless something is wrong.
WAIT = 60
# WebDriver's own limit on a script: a command run from the page may take this long.
SCRIPT_TIMEOUT = 600


class HarnessError(RuntimeError):
    pass


def app_path() -> Path:
    path = Path(os.environ.get("VORNELDA_APP", DEFAULT_APP))
    if not path.is_file() or not os.access(path, os.X_OK):
        raise HarnessError(f"application executable not found: {path} (build it, or set VORNELDA_APP)")
    return path


def require_program(name: str) -> str:
    found = shutil.which(name)
    if not found:
        raise HarnessError(f"{name} not found: install it (see scripts/apt-packages.txt)")
    return found


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class WebDriverError(RuntimeError):
    def __init__(self, status: int, value: object):
        super().__init__(f"WebDriver error {status}: {value}")
        self.status = status
        self.value = value


class WebDriver:
    """A small W3C WebDriver client (standard library only)."""

    def __init__(self, base_url: str):
        self.base_url = base_url.rstrip("/")
        self.session_id: str | None = None
        # How long a script may run (every session is opened with SCRIPT_TIMEOUT); the HTTP wait
        # follows it.
        self.script_timeout = float(SCRIPT_TIMEOUT)

    def request(self, method: str, path: str, body: object | None = None, timeout: float = 120) -> object:
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base_url + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as response:
                payload = json.loads(response.read() or b"{}")
        except urllib.error.HTTPError as error:
            try:
                payload = json.loads(error.read() or b"{}")
            except ValueError:
                payload = {}
            raise WebDriverError(error.code, payload.get("value")) from None
        return payload.get("value")

    def session(self, path: str) -> str:
        if self.session_id is None:
            raise HarnessError("no WebDriver session")
        return f"/session/{self.session_id}{path}"

    def new_session(self, capabilities: dict) -> dict:
        value = self.request("POST", "/session", {"capabilities": {"alwaysMatch": capabilities}})
        self.session_id = value["sessionId"]
        return value

    def delete_session(self) -> None:
        if self.session_id is not None:
            try:
                self.request("DELETE", self.session(""), timeout=30)
            finally:
                self.session_id = None

    def set_script_timeout(self, seconds: float) -> None:
        self.request("POST", self.session("/timeouts"), {"script": int(seconds * 1000)})
        self.script_timeout = seconds

    def execute(self, script: str, *args: object, timeout: float | None = None) -> object:
        return self.request("POST", self.session("/execute/sync"), {"script": script, "args": list(args)},
                            timeout=timeout or max(120.0, self.script_timeout + 60))

    def execute_async(self, script: str, *args: object) -> object:
        return self.request("POST", self.session("/execute/async"), {"script": script, "args": list(args)},
                            timeout=max(120.0, self.script_timeout + 60))

    def navigate(self, url: str) -> None:
        self.request("POST", self.session("/url"), {"url": url})

    def current_url(self) -> str:
        return self.request("GET", self.session("/url"))

    def window_rect(self) -> dict:
        return self.request("GET", self.session("/window/rect"))

    def set_window_rect(self, **rect: int) -> dict:
        return self.request("POST", self.session("/window/rect"), rect)

    def screenshot_png(self) -> bytes:
        return base64.b64decode(self.request("GET", self.session("/screenshot")))


# Calls window.vornelda.invoke from the page and reports {ok, value} or {ok: false, error}. The
# value travels as JSON text because WebDriver's own transport does not keep object key order.
_INVOKE_SCRIPT = """
const [name, args, done] = arguments;
window.vornelda.invoke(name, args)
  .then((value) => done({ok: true, json: JSON.stringify(value instanceof Uint8Array
                                                      ? {bytes: Array.from(value)} : value ?? null)}))
  .catch((error) => done({ok: false, error: String(error)}));
"""


class Managed:
    """A fixture used as a context manager: start() on entry (stopping again if it fails
    half-way), stop() on exit."""

    def start(self) -> None:
        raise NotImplementedError

    def stop(self) -> None:
        raise NotImplementedError

    def __enter__(self):
        try:
            self.start()
        except BaseException:
            self.stop()
            raise
        return self

    def __exit__(self, *exc: object) -> None:
        self.stop()


class AppSession(Managed):
    """The real application, started by WebKitWebDriver on a private X server."""

    def __init__(self, env: dict[str, str] | None = None, name: str = "app", binary: Path | None = None,
                 tmp: Path | None = None, script_timeout: float | None = None):
        """binary: run this executable instead of the build's; tmp: use (and keep) this folder for
        the session's XDG folders, so that a later session finds what this one stored;
        script_timeout: seconds a page script may run instead of WebDriver's 30."""
        self.name = name
        self.script_timeout = script_timeout
        self.extra_env = env or {}
        self.binary = binary
        self.keep_tmp = tmp is not None
        self.tmp = tmp if tmp is not None else Path(tempfile.mkdtemp(prefix="vornelda-e2e-"))
        self.home = self.tmp / "home"
        self.procs: list[subprocess.Popen] = []
        self.driver: WebDriver | None = None
        self.display: str | None = None
        self.started_at = 0.0

    # --- life cycle -------------------------------------------------------------------
    def env(self) -> dict[str, str]:
        env = dict(os.environ)
        env.update({
            "HOME": str(self.home),
            "XDG_DATA_HOME": str(self.tmp / "data"),
            "XDG_CACHE_HOME": str(self.tmp / "cache"),
            "XDG_CONFIG_HOME": str(self.tmp / "config"),
            "XDG_RUNTIME_DIR": str(self.tmp / "runtime"),
            "GSETTINGS_BACKEND": "memory",
            "NO_AT_BRIDGE": "1",
            "no_proxy": "127.0.0.1,localhost",
            **NO_DOWNLOADS,
        })
        env.pop("WAYLAND_DISPLAY", None)
        if self.display:
            env["DISPLAY"] = self.display
        env.update(self.extra_env)
        return env

    def start(self) -> None:
        binary = self.binary or app_path()
        xvfb = require_program("Xvfb")
        driver_program = require_program("WebKitWebDriver")
        for sub in ("home", "data", "cache", "config", "runtime"):
            (self.tmp / sub).mkdir(mode=0o700, parents=True, exist_ok=True)

        read_fd, write_fd = os.pipe()
        xserver = subprocess.Popen([xvfb, "-displayfd", str(write_fd), "-screen", "0", "1600x1200x24",
                                    "-nolisten", "tcp"], pass_fds=(write_fd,),
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(xserver)
        os.close(write_fd)
        number = b""
        deadline = time.monotonic() + WAIT
        while not number.endswith(b"\n") and time.monotonic() < deadline:
            chunk = os.read(read_fd, 16)
            if not chunk:
                break
            number += chunk
        os.close(read_fd)
        if not number.strip():
            raise HarnessError("Xvfb did not start")
        self.display = ":" + number.decode().strip()

        port = free_port()
        with open(self.tmp / "webdriver.log", "wb") as log:
            driver = subprocess.Popen([driver_program, f"--port={port}", "--host=local"], env=self.env(),
                                      stdout=log, stderr=subprocess.STDOUT)
        self.procs.append(driver)
        self.driver = WebDriver(f"http://127.0.0.1:{port}")
        deadline = time.monotonic() + WAIT
        while True:
            try:
                self.driver.request("GET", "/status", timeout=10)
                break
            except (OSError, WebDriverError):
                if time.monotonic() > deadline or driver.poll() is not None:
                    raise HarnessError("WebKitWebDriver did not start; see " + str(self.tmp / "webdriver.log"))
                time.sleep(0.05)

        self.started_at = time.time()
        self.driver.new_session({
            "webkitgtk:browserOptions": {"binary": str(binary), "args": ["--automation"]},
            "timeouts": {"script": SCRIPT_TIMEOUT * 1000, "pageLoad": WAIT * 1000 * 5, "implicit": 0},
        })
        if self.script_timeout is not None:
            self.driver.set_script_timeout(self.script_timeout)

    def stop(self) -> None:
        self.stop_processes()
        if not self.keep_tmp:
            shutil.rmtree(self.tmp, ignore_errors=True)

    def stop_processes(self) -> None:
        if self.driver is not None:
            try:
                self.driver.delete_session()
            except Exception:
                pass
        for proc in reversed(self.procs):
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        self.procs.clear()
        self.display = None

    def restart(self) -> None:
        """Stops the application, its WebDriver and X server, and starts them again on the same
        folders."""
        self.stop_processes()
        try:
            self.start()
        except BaseException:
            self.stop_processes()
            raise

    def answers(self) -> bool:
        """Whether the application still runs and its page still answers WebDriver."""
        if self.driver is None or self.app_pid() is None:
            return False
        try:
            return self.driver.execute("return 1", timeout=WAIT) == 1
        except (OSError, WebDriverError):
            return False

    # --- helpers ----------------------------------------------------------------------
    def wait_for(self, script: str, timeout: float = WAIT, *args: object) -> object:
        """Polls a page expression until it is truthy; returns its value."""
        deadline = time.monotonic() + timeout
        last = None
        while time.monotonic() < deadline:
            try:
                last = self.driver.execute(script, *args)
                if last:
                    return last
            except WebDriverError:
                pass
            time.sleep(0.05)
        raise AssertionError(f"timed out waiting for: {script} (last value {last!r})")

    def open_route(self, route: str, theme: str = "light", history_dir: str | None = None) -> None:
        """Stores the theme and history folder preferences, then loads a route of the app afresh."""
        self.driver.execute("""
            const [theme, historyDir] = arguments;
            localStorage.setItem('theme', theme);
            if (historyDir === null) localStorage.removeItem('vornelda.historyDirectory');
            else localStorage.setItem('vornelda.historyDirectory', historyDir);
            window.__vorneldaLeftPage = true;
            return true""", theme, history_dir)
        self.driver.navigate(f"vornelda://localhost{route}")
        # The page being left may still answer for a moment (and show the same texts): wait for
        # the new document before anything is read from it.
        self.wait_for("return !window.__vorneldaLeftPage && document.readyState === 'complete'")
        self.wait_for_bridge()

    def find(self, xpath: str, timeout: float = WAIT) -> str:
        """Waits for an element matching the XPath; returns its WebDriver reference."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                found = self.driver.request("POST", self.driver.session("/element"),
                                            {"using": "xpath", "value": xpath})
                return next(iter(found.values()))
            except WebDriverError:
                if time.monotonic() > deadline:
                    raise AssertionError(f"nothing on the page matches {xpath}") from None
                time.sleep(0.05)

    def click(self, xpath: str, timeout: float = WAIT) -> None:
        element = self.find(xpath, timeout)
        self.driver.request("POST", self.driver.session(f"/element/{element}/click"), {})

    def wait_for_bridge(self, timeout: float = WAIT) -> None:
        self.wait_for("return !!(window.vornelda && window.vornelda.invoke)", timeout)

    def invoke(self, name: str, args: dict | None = None) -> dict:
        """Calls a command from the page: {"ok": True, "value": …} or {"ok": False, "error": "…"}."""
        answer = self.driver.execute_async(_INVOKE_SCRIPT, name, args or {})
        if answer.get("ok"):
            return {"ok": True, "value": json.loads(answer["json"])}
        return answer

    def x_window_title(self) -> str:
        """The title of the application's top-level X window."""
        xdotool = require_program("xdotool")
        env = self.env()
        ids = subprocess.run([xdotool, "search", "--onlyvisible", "--name", "."], env=env,
                             capture_output=True, text=True).stdout.split()
        titles = []
        for window_id in ids:
            title = subprocess.run([xdotool, "getwindowname", window_id], env=env, capture_output=True,
                                   text=True).stdout.strip()
            if title:
                titles.append(title)
        return "\n".join(titles)

    def app_pid(self) -> int | None:
        """The application's process (the child of WebKitWebDriver)."""
        driver = self.procs[-1] if self.procs else None
        if driver is None:
            return None
        children = Path(f"/proc/{driver.pid}/task/{driver.pid}/children")
        try:
            listed = children.read_text().split()
        except OSError:
            return None
        for pid in listed:
            try:  # an exited child (a zombie) has no executable any more
                if Path(f"/proc/{pid}/exe").resolve(strict=True) == (self.binary or app_path()).resolve():
                    return int(pid)
            except OSError:
                continue
        return None

    def web_process_pid(self) -> int | None:
        """The application's web process (the WebKitWebProcess child that runs its page)."""
        pid = self.app_pid()
        children = Path(f"/proc/{pid}/task/{pid}/children") if pid else None
        for child in children.read_text().split() if children and children.exists() else []:
            try:
                if Path(f"/proc/{child}/cmdline").read_bytes().split(b"\0")[0].endswith(b"/WebKitWebProcess"):
                    return int(child)
            except OSError:
                continue
        return None

    def process_start_epoch(self, pid: int) -> float:
        """When a process started, in seconds since the epoch (clock-tick resolution)."""
        fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
        start_ticks = int(fields[19])
        boot = next(int(line.split()[1]) for line in Path("/proc/stat").read_text().splitlines()
                    if line.startswith("btime"))
        return boot + start_ticks / os.sysconf("SC_CLK_TCK")

    def screenshot(self, name: str) -> Path:
        OUT_DIR.mkdir(parents=True, exist_ok=True)
        path = OUT_DIR / f"{name}.png"
        path.write_bytes(self.driver.screenshot_png())
        return path


class SharedAppTest(unittest.TestCase):
    """Tests of one class that share one application, `cls.app` (started in setUpClass through
    `start_shared_app`). Before each test the application must still answer; one that does not
    (it crashed, or a test broke its WebDriver session) is started again on the same folders, so
    one test's crash never fails the tests after it. The crash itself is reported once, as an
    error of the class's clean-up."""

    app: AppSession

    @classmethod
    def start_shared_app(cls, app: AppSession) -> AppSession:
        cls.app = cls.enterClassContext(app)
        cls.restarted_before: list[str] = []
        cls.addClassCleanup(cls._report_restarts)
        cls.app_started()
        return cls.app

    @classmethod
    def app_started(cls) -> None:
        """What every start of the shared application needs before a test may use it."""
        cls.app.wait_for_bridge()

    def setUp(self) -> None:
        super().setUp()
        if not self.app.answers():
            type(self).restarted_before.append(self._testMethodName)
            self.app.restart()
            type(self).app_started()

    @classmethod
    def _report_restarts(cls) -> None:
        if cls.restarted_before:
            raise AssertionError("the shared application had stopped answering and was started again "
                                 "before: " + ", ".join(cls.restarted_before))
