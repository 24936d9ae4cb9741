"""Everything the real application needs to provision and start its OCR engine offline.

Usage:

    from tests.e2e.engine_env import EngineEnvironment
    from tests.e2e.harness import AppSession

    with EngineEnvironment() as engine:
        with AppSession(env=engine.env) as app:
            ...  # the app downloads, builds its environment and starts the real server.py

`EngineEnvironment` (a context manager) starts tests/fixtures/file_server.py on 127.0.0.1,
serving
  - a runtime archive built with make_runtime_archive.py around tests/fixtures/fake_python, and
  - the three RapidOCR model files, with the exact sizes the application insists on,
and offers in `env` the environment to hand to the application (AppSession(env=...)):
  - VORNELDA_PYTHON_*, VORNELDA_RAPID_{DET,REC,CLS}_* : URL, size and SHA-256 of exactly
    those bytes, so downloads and their checks run for real;
  - FAKE_PYTHON_STATE: a state folder in which the fake interpreter's version check and import
    checks pass (version 3.12 is its default) and pip "succeeds" after writing a few lines to
    its standard error (so the progress events carry pip lines); FAKE_PYTHON_LOG records every
    call of the fake;
  - FAKE_PYTHON_PYTHONPATH = tests/fixtures/ocr_test_engine, so that when the application runs
    the environment's (fake) interpreter on server.py, the real sidecar runs on Debian's
    python3 with the Tesseract-backed stand-ins for rapidocr and onnxruntime.

Options:
  data_home   a folder to use as XDG_DATA_HOME (added to `env`); pass the same folder to two
              application sessions to start the second on a fully provisioned data folder.
  engine_env  extra variables for the sidecar's test engine (e.g.
              {"VORNELDA_TEST_ENGINE_OCR_GATE": path}), added to `env`.
  rules       per-path behaviour of the file server (see file_server.py), e.g.
              {"/ch_PP-OCRv5_rec_mobile.onnx": {"stall": 1.5}}; `set_rules()` changes them
              while the server runs.
  optional_engines
              when true, the server also offers the two PaddleOCR server model archives (small
              tars with the right top folders; their sizes and digests go into
              VORNELDA_PADDLE_{DET,REC}_*) and big-lama.pt at its exact size (VORNELDA_LAMA_*),
              and the sidecar also finds the PaddleOCR stand-in of
              tests/fixtures/paddle_test_engine.
  hold_runtime
              when true, the file server holds its answer to the runtime download until
              `release_runtime()` is called, so a page listener can be put in place (or the
              page looked at) before provisioning goes on.

  real        when true, the real engine instead of the stand-in: the runtime archive holds the
              machine's pyenv CPython 3.12 (so the application's pip really installs
              sidecar/requirements-base.txt from PyPI), and the served models are real PP-OCRv5
              files (tests/fixtures/real_engine.py). pip keeps its downloads in the tests' cache
              folder (PIP_CACHE_DIR reaches the application's pip through its environment).
              The application must then run from `binary`: a copy of the build whose optional
              installs (PaddleOCR, LaMa's PyTorch) look for their packages on the fixture
              server only (`point_optional_installs_at`), since a real pip would otherwise
              follow requirements-lama.txt to PyTorch's own wheel index.

Every other download the application knows stays pointed at a closed local port (the
harness's NO_DOWNLOADS), so nothing a test starts reaches a host but 127.0.0.1 and PyPI.

Helpers: `requests()` (what the file server was asked, in order), `python_calls()` (every call
of the fake interpreter), `find_sidecars(data_home)` (running sidecar processes of one
application, found through /proc).

Also usable with `python3 -m tests.e2e.engine_env` from the repository root: it starts the
fixture and prints the environment as shell `export` lines until interrupted.
"""

from __future__ import annotations

import io
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
if __name__ == "__main__":
    sys.path.insert(0, str(REPO))  # run as a script: make the harness importable

from tests.e2e.harness import Managed, app_path  # noqa: E402
from tests.fixtures import real_engine  # noqa: E402
from tests.fixtures.real_engine import sha256_of  # noqa: E402,F401 - also offered from here
from tests.fixtures.waiting import wait_until  # noqa: E402,F401 - also offered from here
FIXTURES = REPO / "tests" / "fixtures"
FAKE_PYTHON = FIXTURES / "fake_python"
FILE_SERVER = FIXTURES / "file_server.py"
MAKE_RUNTIME_ARCHIVE = FIXTURES / "make_runtime_archive.py"
TEST_ENGINE = FIXTURES / "ocr_test_engine"
PADDLE_TEST_ENGINE = FIXTURES / "paddle_test_engine"
SYSTEM_PYTHON = "/usr/bin/python3"

# The application checks these exact sizes on the installed models, so the served files must
# have them (any content will do for the test engine, which only insists that they exist).
MODELS = {
    "VORNELDA_RAPID_DET": ("ch_PP-OCRv5_det_mobile.onnx", 4_819_576),
    "VORNELDA_RAPID_REC": ("ch_PP-OCRv5_rec_mobile.onnx", 16_631_306),
    "VORNELDA_RAPID_CLS": ("ch_PP-LCNet_x0_25_textline_ori_cls_mobile.onnx", 1_018_508),
}
RUNTIME_ARCHIVE = "python-runtime.tar.gz"
# The PaddleOCR server model archives: setting prefix -> (file, top folder).
PADDLE_ARCHIVES = {
    "VORNELDA_PADDLE_DET": ("PP-OCRv5_server_det_infer.tar", "PP-OCRv5_server_det_infer"),
    "VORNELDA_PADDLE_REC": ("PP-OCRv5_server_rec_infer.tar", "PP-OCRv5_server_rec_infer"),
}
LAMA_MODEL = ("big-lama.pt", 205_669_692)  # the application insists on this exact size

# What the fake pip writes to its standard error: each non-empty line becomes a progress event.
PIP_STDERR = (
    b"Collecting rapidocr==3.8.1\n"
    b"Collecting onnxruntime==1.25.1\n"
    b"\n"
    b"Installing collected packages: numpy, Pillow, opencv-python, onnxruntime, rapidocr\n"
    b"Successfully installed rapidocr-3.8.1\n"
)


class EngineFixtureError(RuntimeError):
    pass


# The base lock is what first launch installs, from PyPI; every other requirements file belongs to
# an optional install.
BASE_REQUIREMENTS = "requirements-base.txt"
_INDEX_OPTION = re.compile(r"^\s*(-i|--index-url|--extra-index-url|-f|--find-links|--trusted-host)\b")


def point_optional_installs_at(sidecar_dir: Path, index_url: str) -> None:
    """Rewrites the optional installs' requirements files in an install folder's sidecar/ so that
    pip looks for their packages on `index_url` only; the packages and pins stay as shipped."""
    for requirements in sorted(sidecar_dir.glob("requirements-*.txt")):
        if requirements.name == BASE_REQUIREMENTS:
            continue
        kept = [line for line in requirements.read_text().splitlines() if not _INDEX_OPTION.match(line)]
        requirements.write_text("\n".join([f"--index-url {index_url}", *kept]) + "\n")


def _write_model(path: Path, size: int) -> None:
    # A recognisable header, then a cheap repeating pattern up to the exact size.
    head = f"fixture model {path.name}\n".encode()
    pattern = bytes(range(256)) * 4096
    with open(path, "wb") as f:
        f.write(head)
        left = size - len(head)
        while left > 0:
            piece = pattern[: min(left, len(pattern))]
            f.write(piece)
            left -= len(piece)


def _write_paddle_archive(path: Path, top: str) -> None:
    with tarfile.open(path, "w") as archive:
        for name in ("inference.pdiparams", "inference.yml", "inference.json"):
            data = f"fixture {top}/{name}\n".encode()
            info = tarfile.TarInfo(f"{top}/{name}")
            info.size = len(data)
            archive.addfile(info, io.BytesIO(data))


def _check_prerequisites() -> None:
    missing = []
    if not Path(SYSTEM_PYTHON).is_file():
        missing.append(SYSTEM_PYTHON)
    if shutil.which("tesseract") is None:
        missing.append("tesseract (Debian tesseract-ocr, tesseract-ocr-eng)")
    for path in (FAKE_PYTHON, FILE_SERVER, MAKE_RUNTIME_ARCHIVE, TEST_ENGINE / "rapidocr"):
        if not path.exists():
            missing.append(str(path))
    if missing:
        raise EngineFixtureError("the engine fixture needs: " + ", ".join(missing))


@dataclass
class Sidecar:
    """One running sidecar process, as seen in /proc."""

    pid: int
    port: int
    token: str
    environ: dict[str, str]


def _read_environ(pid: int) -> dict[str, str] | None:
    try:
        raw = Path(f"/proc/{pid}/environ").read_bytes()
    except OSError:
        return None
    env = {}
    for item in raw.split(b"\0"):
        if b"=" in item:
            key, _, value = item.partition(b"=")
            env[key.decode(errors="replace")] = value.decode(errors="replace")
    return env


def find_sidecars(data_home: str | os.PathLike | None = None) -> list[Sidecar]:
    """Running sidecars (a process whose command line runs a server.py with VORNELDA_OCR_PORT in
    its environment), limited to those of the application using `data_home` as XDG_DATA_HOME."""
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            argv = (entry / "cmdline").read_bytes().split(b"\0")
            state = (entry / "stat").read_text().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue
        if state == "Z" or not any(arg.endswith(b"/server.py") for arg in argv):
            continue
        env = _read_environ(int(entry.name))
        if not env or "VORNELDA_OCR_PORT" not in env:
            continue
        if data_home is not None and env.get("XDG_DATA_HOME") != str(data_home):
            continue
        found.append(Sidecar(int(entry.name), int(env["VORNELDA_OCR_PORT"]),
                             env.get("VORNELDA_OCR_TOKEN", ""), env))
    return found


class EngineEnvironment(Managed):
    """A fixture file server with a runtime archive and three models, and the environment that
    points the application at it. See the module docstring."""

    def __init__(self, data_home: str | os.PathLike | None = None,
                 engine_env: dict[str, str] | None = None,
                 rules: dict[str, dict] | None = None,
                 hold_runtime: bool = False,
                 pip_stderr: bytes = PIP_STDERR,
                 optional_engines: bool = False,
                 real: bool = False):
        self.optional_engines = optional_engines
        self.real = real
        self.rules = dict(rules or {})
        self.hold_runtime = hold_runtime
        self.data_home = Path(data_home) if data_home is not None else None
        self.engine_env = dict(engine_env or {})
        self.pip_stderr = pip_stderr
        self.tmp: Path | None = None
        self.binary: Path | None = None
        self.server: subprocess.Popen | None = None
        self.port = 0
        self.env: dict[str, str] = {}

    # --- life cycle ---------------------------------------------------------------------
    def start(self) -> None:
        if self.real:
            runtime = None
            models = real_engine.app_sized_models()
        else:
            _check_prerequisites()
            runtime = ["--interpreter", str(FAKE_PYTHON)]
        self.tmp = Path(tempfile.mkdtemp(prefix="vornelda-engine-"))
        if self.hold_runtime:
            self.rules[f"/{RUNTIME_ARCHIVE}"] = {"wait_for_file": str(self.tmp / "runtime-released")}
        root = self.tmp / "served"
        state = self.tmp / "fake-python-state"
        root.mkdir()
        state.mkdir()

        archive = root / RUNTIME_ARCHIVE
        if runtime is None:
            shutil.copyfile(real_engine.runtime_archive(), archive)
        else:
            made = subprocess.run([SYSTEM_PYTHON, str(MAKE_RUNTIME_ARCHIVE), str(archive), *runtime],
                                  capture_output=True, text=True)
            if made.returncode != 0:
                raise EngineFixtureError("make_runtime_archive.py failed: " + made.stderr.strip())
        for name, size in MODELS.values():
            if self.real:
                shutil.copyfile(models / name, root / name)
            else:
                _write_model(root / name, size)
        (state / "pip-stderr").write_bytes(self.pip_stderr)

        self.config = self.tmp / "server-config.json"
        self.set_rules(self.rules)
        self.request_log = self.tmp / "requests.jsonl"
        self.request_log.touch()
        self.server = subprocess.Popen(
            [SYSTEM_PYTHON, str(FILE_SERVER), "--root", str(root), "--config", str(self.config),
             "--log", str(self.request_log)],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.server.stdout.readline()
        if not line.startswith("PORT "):
            self.server.kill()
            raise EngineFixtureError("file_server.py did not start: " + (self.server.stderr.read() or line))
        self.port = int(line.split()[1])
        base = f"http://127.0.0.1:{self.port}"

        env = {
            "VORNELDA_PYTHON_URL": f"{base}/{RUNTIME_ARCHIVE}",
            "VORNELDA_PYTHON_SIZE": str(archive.stat().st_size),
            "VORNELDA_PYTHON_SHA256": sha256_of(archive),
            "FAKE_PYTHON_STATE": str(state),
            "FAKE_PYTHON_LOG": str(self.tmp / "python-calls.jsonl"),
            "FAKE_PYTHON_PYTHONPATH": str(TEST_ENGINE),
            # Tesseract on one thread: steadier timings, no oversubscription on small machines.
            "OMP_THREAD_LIMIT": "1",
            "no_proxy": "127.0.0.1,localhost",
            "NO_PROXY": "127.0.0.1,localhost",
        }
        for prefix, (name, size) in MODELS.items():
            env[f"{prefix}_URL"] = f"{base}/{name}"
            env[f"{prefix}_SIZE"] = str((root / name).stat().st_size)
            env[f"{prefix}_SHA256"] = sha256_of(root / name)
        if self.optional_engines:
            for prefix, (name, top) in PADDLE_ARCHIVES.items():
                _write_paddle_archive(root / name, top)
                env[f"{prefix}_URL"] = f"{base}/{name}"
                env[f"{prefix}_SIZE"] = str((root / name).stat().st_size)
                env[f"{prefix}_SHA256"] = sha256_of(root / name)
            name, size = LAMA_MODEL
            with open(root / name, "wb") as f:
                f.truncate(size)  # sparse: the exact size costs no disk on the server's side
            env["VORNELDA_LAMA_URL"] = f"{base}/{name}"
            env["VORNELDA_LAMA_SIZE"] = str(size)
            env["VORNELDA_LAMA_SHA256"] = sha256_of(root / name)
            env["FAKE_PYTHON_PYTHONPATH"] = os.pathsep.join([str(TEST_ENGINE), str(PADDLE_TEST_ENGINE)])
        if self.real:
            for name in ("FAKE_PYTHON_STATE", "FAKE_PYTHON_LOG", "FAKE_PYTHON_PYTHONPATH", "OMP_THREAD_LIMIT"):
                del env[name]
            env["PIP_CACHE_DIR"] = str(real_engine.PIP_CACHE)
            install = self.tmp / "install"
            shutil.copytree(app_path().parent, install, symlinks=True)
            # The file server has no index: such an install fails at once, on this machine.
            point_optional_installs_at(install / "sidecar", f"{base}/simple/")
            self.binary = install / app_path().name
        if self.data_home is not None:
            self.data_home.mkdir(parents=True, exist_ok=True)
            env["XDG_DATA_HOME"] = str(self.data_home)
        env.update(self.engine_env)
        self.env = env

    def stop(self) -> None:
        if self.server is not None:
            if self.server.poll() is None:
                self.server.terminate()
                try:
                    self.server.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    self.server.kill()
                    self.server.wait()
            for stream in (self.server.stdout, self.server.stderr):
                if stream:
                    stream.close()
            self.server = None
        if self.tmp is not None:
            shutil.rmtree(self.tmp, ignore_errors=True)
            self.tmp = None

    def set_rules(self, rules: dict[str, dict]) -> None:
        """Replaces the file server's per-path rules (it re-reads them on every request)."""
        self.rules = dict(rules)
        staged = self.config.with_suffix(".tmp")
        staged.write_text(json.dumps(self.rules))
        staged.replace(self.config)

    def release_runtime(self) -> None:
        """Lets a held runtime download go on (see `hold_runtime`)."""
        (self.tmp / "runtime-released").touch()

    # --- what happened ------------------------------------------------------------------
    def requests(self) -> list[dict]:
        """The file server's requests in order: {"method", "path", "range"}."""
        return _read_jsonl(self.request_log)

    def python_calls(self) -> list[dict]:
        """Every call of the fake interpreter: {"exe", "argv", "cwd", "env"}."""
        return _read_jsonl(Path(self.env["FAKE_PYTHON_LOG"]))


def _read_jsonl(path: Path) -> list[dict]:
    try:
        text = path.read_text(encoding="utf-8")
    except FileNotFoundError:
        return []
    return [json.loads(line) for line in text.splitlines() if line.strip()]


def main() -> int:
    with EngineEnvironment() as engine:
        for key, value in engine.env.items():
            print(f"export {key}={shlex.quote(value)}", flush=True)
        try:
            engine.server.wait()
        except KeyboardInterrupt:
            pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
