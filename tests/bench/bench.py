"""The benchmark: what a page costs the application beyond the engine, memory over a long
conversion, and what idle and start-up cost beyond a bare WebKitGTK window.

Every figure is a ratio against a baseline measured in the same run, the median of interleaved
repeats. OCR costs nothing: the application runs with the fixture sidecar of canned answers as its
server.py (tests/fixtures/fixture_sidecar.py) on an engine provisioned offline (engine_env).

    python3 -m tests.bench.bench --app build-release/app/vornelda-desktop-beta \
        --minimal-window build-release/minimal_window [--repeats 3] [--idle-seconds 60]

scripts/bench.sh builds both and runs this. Not part of the test command.
"""

from __future__ import annotations

import argparse
import base64
import http.client
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
if str(REPO) not in sys.path:
    sys.path.insert(0, str(REPO))

from tests.e2e import slides  # noqa: E402
from tests.e2e.engine_env import EngineEnvironment, find_sidecars  # noqa: E402
from tests.e2e.harness import AppSession, require_program  # noqa: E402

FIXTURE_SIDECAR = REPO / "tests" / "fixtures" / "fixture_sidecar.py"
APP_ORIGIN = "vornelda://localhost"
PAGE_BYTES = 10_000_000          # one 10 MB page (a PNG)
ANSWER_BYTES = 14_000_000        # the erased background of the big answer
# The sidecar does all a real one does with a request apart from OCR (see fixture_sidecar.py).
SMALL_ANSWER = {"status": 200, "content_type": "application/json", "as_server": True,
                "body": json.dumps({"status": "ok", "pages": [{"width": 1600, "height": 900, "lines": []}]})}
BIG_ANSWER = {"erased_bytes": ANSWER_BYTES, "as_server": True}
# The conversion's pages: the page itself comes back as the erased background, with two lines.
ECHO_LINES = [
    {"content": "Quarterly Report", "confidence": 0.98, "color": "#1A1A1A",
     "boundingBox": {"x": 120, "y": 120, "width": 700, "height": 80}},
    {"content": "Revenue grew strongly", "confidence": 0.97, "color": "#C0392B",
     "boundingBox": {"x": 120, "y": 320, "width": 560, "height": 50}},
]
ECHO_ANSWER = {"echo_page": {"lines": ECHO_LINES}, "as_server": True}
# Page scripts (the writer alone above all) take many times longer on a busy machine than on an
# idle one; WebDriver's default of 30 s is not a limit for a benchmark.
SCRIPT_TIMEOUT_S = 1800
WAIT_S = 900


def write_deck(path: Path, pages: int) -> Path:
    """A PDF of slide pages, each with a photo-like block, so a page weighs what a real one does
    (a flat drawing compresses to almost nothing)."""
    import random

    from PIL import Image

    rng = random.Random(7)
    images = []
    for index in range(pages):
        image = slides.render_slide(index % len(slides.SLIDES))
        block = Image.frombytes("RGB", (640, 360), rng.randbytes(640 * 360 * 3))
        image.paste(block, (880, 480))
        images.append(image)
    images[0].save(path, "PDF", resolution=150.0, save_all=True, append_images=images[1:])
    return path


def noise_png(size: int) -> bytes:
    """A PNG of about `size` bytes that the sidecar decodes like any page (noise does not
    compress, so its pixels are about its size)."""
    import io

    from PIL import Image

    side = int((size / 3) ** 0.5)
    out = io.BytesIO()
    Image.frombytes("RGB", (side, side), os.urandom(side * side * 3)).save(out, "PNG", compress_level=1)
    return out.getvalue()


def log(text: str) -> None:
    print(f"[bench {time.strftime('%H:%M:%S')}] {text}", file=sys.stderr, flush=True)


# --- processes ---------------------------------------------------------------------------
def children_of(pid: int) -> list[int]:
    try:
        return [int(c) for c in Path(f"/proc/{pid}/task/{pid}/children").read_text().split()]
    except OSError:
        return []


def cmdline(pid: int) -> list[bytes]:
    try:
        return Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\0")
    except OSError:
        return []


def process_tree(pid: int, skip_sidecar: bool = True) -> list[int]:
    """A process and its descendants; the sidecar (a server.py) and what it started are left out:
    they are the engine, not the application."""
    found = [pid]
    for child in children_of(pid):
        if skip_sidecar and any(arg.endswith(b"server.py") for arg in cmdline(child)):
            continue
        found += process_tree(child, skip_sidecar)
    return found


def cpu_seconds(pids: list[int]) -> float:
    """User + system time of the processes, their reaped children included."""
    ticks = 0
    for pid in pids:
        try:
            fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        ticks += sum(int(v) for v in fields[11:15])  # utime stime cutime cstime
    return ticks / os.sysconf("SC_CLK_TCK")


def pss_mb(pids: list[int]) -> float:
    total_kb = 0
    for pid in pids:
        try:
            for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines():
                if line.startswith("Pss:"):
                    total_kb += int(line.split()[1])
        except OSError:
            continue
    return total_kb / 1024


def start_epoch(pid: int) -> float:
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    boot = next(int(line.split()[1]) for line in Path("/proc/stat").read_text().splitlines()
                if line.startswith("btime"))
    return boot + int(fields[19]) / os.sysconf("SC_CLK_TCK")


class Xvfb:
    def __init__(self):
        self.proc: subprocess.Popen | None = None
        self.display = ""

    def __enter__(self):
        read_fd, write_fd = os.pipe()
        self.proc = subprocess.Popen([require_program("Xvfb"), "-displayfd", str(write_fd), "-screen", "0",
                                      "1600x1200x24", "-nolisten", "tcp"], pass_fds=(write_fd,),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        number = b""
        while not number.endswith(b"\n"):
            chunk = os.read(read_fd, 16)
            if not chunk:
                break
            number += chunk
        os.close(read_fd)
        self.display = ":" + number.decode().strip()
        return self

    def __exit__(self, *exc):
        self.proc.terminate()
        self.proc.wait()


def minimal_env(display: str, home: Path) -> dict[str, str]:
    env = dict(os.environ)
    env.update({"DISPLAY": display, "HOME": str(home), "XDG_DATA_HOME": str(home / "data"),
                "XDG_CACHE_HOME": str(home / "cache"), "XDG_CONFIG_HOME": str(home / "config"),
                "XDG_RUNTIME_DIR": str(home / "runtime"), "GSETTINGS_BACKEND": "memory", "NO_AT_BRIDGE": "1"})
    env.pop("WAYLAND_DISPLAY", None)
    for sub in ("data", "cache", "config", "runtime"):
        (home / sub).mkdir(mode=0o700, parents=True, exist_ok=True)
    return env


# --- page scripts ------------------------------------------------------------------------
# The page as the workspace holds it: a File of the image's bytes.
_STORE_PAGE = """
const [text, filename] = arguments;
const bytes = Uint8Array.from(atob(text), (c) => c.charCodeAt(0));
window.__benchPage = new File([bytes], filename, {type: "image/png"});
return window.__benchPage.size;
"""

# One page's recognition as the workspace makes it: from the File to the answer as an object.
_RECOGNIZE = """
const [done] = arguments;
const t0 = performance.now();
window.vornelda_measure.recognizeFile(window.__benchPage, "standard")
  .then((answer) => done({ms: performance.now() - t0, status: answer && answer.status}))
  .catch((error) => done({error: String(error)}));
"""

# Notes every command call and when each recognition's answer has been read, just before it is
# parsed. The writer starts on the last answer and ends where the workspace, handed the
# presentation, asks for its cache folder: its first command after the answers. Neither end waits
# for a render, as the writer alone is timed without one. (The writer's statuses cannot mark its
# ends: "Preparing files" need not be rendered at all, since the pages' headers are read together
# and the writer may be past it before the page renders again.)
_CALL_RECORDER = """
window.__benchAnswered = [];
window.__benchCalls = [];
const fetchFirst = window.fetch;
window.fetch = async (...args) => {
  window.__benchCalls.push({url: String(args[0]), t: performance.now()});
  const response = await fetchFirst(...args);
  if (!String(args[0]).includes("local_ocr_recognize")) return response;
  const read = response.text.bind(response);
  response.text = async () => {
    const text = await read();
    window.__benchAnswered.push(performance.now());
    return text;
  };
  return response;
};
return true;
"""

# Clicks "Convert to PowerPoint" and answers when the conversion has ended, with the
# milliseconds from the click; one script call, so nothing polls the page meanwhile.
_CONVERT = """
const [done] = arguments;
const button = document.evaluate("//button[normalize-space(.)='Convert to PowerPoint']", document, null, 9, null)
  .singleNodeValue;
if (!button || button.disabled) { done({error: "no enabled Convert button"}); return; }
const failed = () => document.querySelector('[data-testid="workspace-status"][data-tone="destructive"]');
let finished = false;
const check = (t0) => {
  if (finished) return;
  if (document.body.textContent.includes('Open in Office')) {
    finished = true; done({ms: performance.now() - t0});
  } else if (failed()) {
    finished = true; done({error: failed().textContent});
  }
};
const t0 = performance.now();
button.click();
new MutationObserver(() => check(t0)).observe(document.body, {childList: true, subtree: true, characterData: true});
"""

# The writer alone, in the same page: the PDF rendered as the import renders it, each page with
# the answer the fixture sidecar gave it in the conversion.
_WRITER_ALONE = """
const [pdf64, lines, done] = arguments;
const hooks = window.vornelda_measure;
const bytes = Uint8Array.from(atob(pdf64), (c) => c.charCodeAt(0));
const pdf = new File([bytes], "deck.pdf", {type: "application/pdf"});
const toBase64 = (file) => new Promise((resolve) => {
  const reader = new FileReader();
  reader.onload = () => resolve(String(reader.result).split(",")[1]);
  reader.readAsDataURL(file);
});
(async () => {
  const pages = await hooks.renderPdfPages(pdf, 1.5);
  const results = [];
  for (const page of pages) {
    const image = new Image();
    const url = URL.createObjectURL(page);
    image.src = url;
    await image.decode();
    URL.revokeObjectURL(url);
    results.push({status: "ok", pages: [{width: image.naturalWidth, height: image.naturalHeight, lines,
                  erasedBackground: "data:image/png;base64," + await toBase64(page)}]});
  }
  const t0 = performance.now();
  const built = await hooks.buildPresentation(pages, results, null);
  done({ms: performance.now() - t0, slides: built.totalSlides, bytes: built.blob.size});
})().catch((error) => done({error: String(error)}));
"""


def load_pdf(app: AppSession, pdf: Path, pages: int, prepare_script: str | None = None) -> None:
    """Opens a fresh PDF workspace, runs `prepare_script` in it, chooses the PDF and waits until
    its pages are shown and Convert is enabled."""
    app.driver.navigate(f"{APP_ORIGIN}/workspace/pdf")
    app.wait_for_bridge(WAIT_S)
    app.wait_for("return document.querySelector('input[type=file]')", WAIT_S)
    if prepare_script:
        app.driver.execute(prepare_script)
    found = app.driver.request("POST", app.driver.session("/element"),
                               {"using": "css selector", "value": "input[type=file]"})
    element = next(iter(found.values()))
    app.driver.request("POST", app.driver.session(f"/element/{element}/value"), {"text": str(pdf)})
    app.wait_for(f"return document.body.innerText.includes('Slide 1 of {pages}')", WAIT_S)
    app.wait_for("const b = document.evaluate(arguments[0], document, null, 9, null).singleNodeValue;"
                 "return b && !b.disabled", WAIT_S, "//button[normalize-space(.)='Convert to PowerPoint']")


def convert(app: AppSession) -> float:
    """Converts what the workspace holds; the milliseconds from the click to the finished state."""
    result = app.driver.execute_async(_CONVERT)
    if "error" in result:
        raise RuntimeError(f"the conversion failed: {result['error']}")
    return result["ms"]


# --- the bench ---------------------------------------------------------------------------
class Bench:
    def __init__(self, args):
        self.args = args
        self.repeats = args.repeats
        self.tmp = Path(tempfile.mkdtemp(prefix="vornelda-bench-"))
        self.install = self.tmp / "install"
        self.data_home = self.tmp / "data"
        self.sidecar_config = self.tmp / "sidecar.json"
        self.rows: list[dict] = []

    # set-up
    def prepare_install(self) -> Path:
        """A portable install folder: the executable and the fixture sidecar as its server.py."""
        (self.install / "sidecar").mkdir(parents=True)
        app = self.install / "vornelda-desktop-beta"
        shutil.copy2(self.args.app, app)
        shutil.copy2(FIXTURE_SIDECAR, self.install / "sidecar" / "server.py")
        return app

    def answer(self, behaviour: dict) -> None:
        self.sidecar_config.write_text(json.dumps({"spawns": [{"ocr": [behaviour]}]}))

    def session(self, name: str) -> AppSession:
        return AppSession(env={**self.engine.env, "FIXTURE_SIDECAR_CONFIG": str(self.sidecar_config)}, name=name,
                          script_timeout=SCRIPT_TIMEOUT_S)

    def wait_ready(self, app: AppSession, timeout: float = WAIT_S) -> None:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            status = app.invoke("local_ocr_status")
            if status.get("ok") and status["value"]["ready"] and status["value"]["ocr_ready"]:
                return
            time.sleep(0.25)
        raise RuntimeError("the engine did not become ready")

    def add(self, measure: str, now: float, baseline: float, unit: str, target: str,
            samples: dict | None = None) -> None:
        self.rows.append({"measure": measure, "now": now, "baseline": baseline, "unit": unit,
                          "ratio": now / baseline if baseline else float("inf"), "target": target,
                          "samples": samples or {}})
        log(f"{measure}: {now:.1f} {unit} vs {baseline:.1f} {unit}")

    # rows 1 and 2
    def measure_transport(self, app: AppSession) -> None:
        sidecars = find_sidecars(self.data_home)
        if len(sidecars) != 1:
            raise RuntimeError(f"expected one running sidecar, found {len(sidecars)}")
        sidecar = sidecars[0]
        png = noise_png(PAGE_BYTES)
        page = base64.b64encode(png).decode()

        def request_body(page_text: str) -> bytes:
            return json.dumps({"erasureMode": "standard", "file": page_text, "fileType": 1,
                               "filename": "page.png"}, separators=(",", ":")).encode()

        body = request_body(page)
        app.driver.execute(_STORE_PAGE, page, "page.png")

        def post(data: bytes) -> bytes:
            connection = http.client.HTTPConnection("127.0.0.1", sidecar.port, timeout=WAIT_S)
            try:
                connection.request("POST", "/ocr", data, {"Content-Type": "application/json",
                                                          "X-Vornelda-Token": sidecar.token})
                response = connection.getresponse()
                answer = response.read()
            finally:
                connection.close()
            if response.status != 200 or not answer:
                raise RuntimeError(f"direct POST answered {response.status}")
            return answer

        def direct() -> float:
            """Posts ready-made bytes and leaves the answer unread."""
            t0 = time.perf_counter()
            post(body)
            return (time.perf_counter() - t0) * 1000

        def direct_encoding_and_parsing() -> float:
            """What a client of its own must do besides: the page's base64 and the answer's JSON."""
            t0 = time.perf_counter()
            answer = json.loads(post(request_body(base64.b64encode(png).decode())))
            elapsed = (time.perf_counter() - t0) * 1000
            if answer.get("status") != "ok":
                raise RuntimeError(f"direct POST answered {answer.get('status')!r}")
            return elapsed

        def through_app() -> float:
            result = app.driver.execute_async(_RECOGNIZE)
            if "error" in result or result.get("status") != "ok":
                raise RuntimeError(f"local_ocr_recognize failed: {result}")
            return result["ms"]

        for label, behaviour in (("small answer", SMALL_ANSWER), ("14 MB answer", BIG_ANSWER)):
            self.answer(behaviour)
            through_app()  # warm every path once (the sidecar makes its canned answer)
            direct()
            direct_encoding_and_parsing()
            now, base, full = [], [], []
            for _ in range(self.repeats):
                now.append(through_app())
                base.append(direct())
                full.append(direct_encoding_and_parsing())
            self.add(f"one 10 MB page through local_ocr_recognize, {label}", statistics.median(now),
                     statistics.median(base), "ms", "<= 1.3", {"now": now, "baseline": base})
            self.add(f"the same against a direct client that base64-encodes the page and parses the answer, "
                     f"{label}", statistics.median(now), statistics.median(full), "ms", "(comparison)",
                     {"now": now, "baseline": full})

    # row 5
    def measure_idle(self, app: AppSession) -> None:
        app.driver.navigate(f"{APP_ORIGIN}/workspace/images")
        app.wait_for_bridge(WAIT_S)
        pid = app.app_pid()
        home = self.tmp / "minimal-idle"
        with Xvfb() as x:
            minimal = subprocess.Popen([str(self.args.minimal_window), "idle"], env=minimal_env(x.display, home),
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                time.sleep(5)  # both settle
                slice_s = self.args.idle_seconds / self.repeats
                now, base = [], []
                for _ in range(self.repeats):
                    app_pids, min_pids = process_tree(pid), process_tree(minimal.pid)
                    a0, m0, t0 = cpu_seconds(app_pids), cpu_seconds(min_pids), time.monotonic()
                    time.sleep(slice_s)
                    a1, m1, t1 = cpu_seconds(process_tree(pid)), cpu_seconds(process_tree(minimal.pid)), time.monotonic()
                    now.append(100 * (a1 - a0) / (t1 - t0))
                    base.append(100 * (m1 - m0) / (t1 - t0))
            finally:
                minimal.terminate()
                minimal.wait()
        # A baseline below one clock tick per slice would make the ratio noise: floor it at one.
        floor = 100 / os.sysconf("SC_CLK_TCK") / slice_s
        self.add(f"idle CPU with the engine ready, {self.args.idle_seconds:g} s (% of one core)",
                 statistics.median(now), max(statistics.median(base), floor), "%", "<= 2",
                 {"now": now, "baseline": base})

    # row 6
    def measure_start(self) -> None:
        now, base = [], []
        for index in range(self.repeats):
            with self.session(f"start-{index}") as app:
                app.wait_for_bridge(WAIT_S)
                pid = app.app_pid()
                loaded = app.driver.execute("return window.vornelda.loadedAt")
                now.append(loaded - start_epoch(pid) * 1000)
            home = self.tmp / f"minimal-start-{index}"
            with Xvfb() as x:
                minimal = subprocess.Popen([str(self.args.minimal_window), "start"],
                                           env=minimal_env(x.display, home), stdout=subprocess.PIPE,
                                           stderr=subprocess.DEVNULL, text=True)
                started = start_epoch(minimal.pid)
                out, _ = minimal.communicate(timeout=WAIT_S)
                base.append(float(out.strip().splitlines()[-1]) - started * 1000)
        self.add("start to first page script", statistics.median(now), statistics.median(base), "ms",
                 "<= 1.2 (hold)", {"now": now, "baseline": base})

    # rows 3 and 4
    def convert_pdf(self, pdf: Path, pages: int, writer_alone: bool) -> dict:
        self.answer(ECHO_ANSWER)
        with self.session(f"convert-{pages}") as app:
            app.wait_for_bridge(WAIT_S)
            self.wait_ready(app)
            pid = app.app_pid()
            load_pdf(app, pdf, pages, _CALL_RECORDER)
            convert(app)
            time.sleep(self.args.settle_seconds)
            memory = pss_mb(process_tree(pid))
            answered = app.driver.execute("return window.__benchAnswered")
            if len(answered) != pages:
                raise RuntimeError(f"{len(answered)} recognition answers seen for {pages} pages")
            calls = app.driver.execute("return window.__benchCalls")
            written = next(c["t"] for c in calls if c["t"] > answered[-1])
            figures = {"memory_mb": memory, "writer_in_conversion_ms": written - answered[-1]}
            if writer_alone:
                alone = app.driver.execute_async(_WRITER_ALONE, base64.b64encode(pdf.read_bytes()).decode(),
                                                 ECHO_LINES)
                if "error" in alone:
                    raise RuntimeError(f"writer alone failed: {alone}")
                figures["writer_alone_ms"] = alone["ms"]
            return figures

    def measure_conversion(self) -> None:
        small = write_deck(self.tmp / "deck-10.pdf", 10)
        large = write_deck(self.tmp / "deck-50.pdf", 50)
        mem10, mem50, in_conversion, alone = [], [], [], []
        for _ in range(self.repeats):
            ten = self.convert_pdf(small, 10, writer_alone=False)
            fifty = self.convert_pdf(large, 50, writer_alone=True)
            mem10.append(ten["memory_mb"])
            mem50.append(fifty["memory_mb"])
            in_conversion.append(fifty["writer_in_conversion_ms"])
            alone.append(fifty["writer_alone_ms"])
        self.add("memory (app + web process) after the conversion, 50-page PDF vs 10-page PDF",
                 statistics.median(mem50), statistics.median(mem10), "MB", "<= 1.25",
                 {"now": mem50, "baseline": mem10})
        self.add("writing the .pptx, 50 slides: in the conversion vs the writer alone in the same page",
                 statistics.median(in_conversion), statistics.median(alone), "ms", "<= 1.1",
                 {"now": in_conversion, "baseline": alone})

    def run(self) -> list[dict]:
        app_binary = self.prepare_install()
        os.environ["VORNELDA_APP"] = str(app_binary)
        self.answer(SMALL_ANSWER)
        with EngineEnvironment(data_home=self.data_home) as engine:
            self.engine = engine
            log("provisioning the engine offline")
            rows = self.args.rows
            if "transport" in rows or "idle" in rows:
                with self.session("transport") as app:
                    app.wait_for_bridge(WAIT_S)
                    self.wait_ready(app)
                    if "transport" in rows:
                        self.measure_transport(app)
                    if "idle" in rows:
                        self.measure_idle(app)
            if "start" in rows:
                self.measure_start()
            if "conversion" in rows:
                self.measure_conversion()
        return self.rows

    def cleanup(self) -> None:
        shutil.rmtree(self.tmp, ignore_errors=True)


def table(rows: list[dict]) -> str:
    lines = ["| measure | now | baseline, same run | ratio | target ratio |", "|---|---|---|---|---|"]
    for row in rows:
        lines.append(f"| {row['measure']} | {row['now']:.1f} {row['unit']} | {row['baseline']:.1f} {row['unit']} "
                     f"| {row['ratio']:.2f} | {row['target']} |")
    return "\n".join(lines)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--app", type=Path, required=True)
    parser.add_argument("--minimal-window", type=Path, required=True)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--idle-seconds", type=float, default=60)
    parser.add_argument("--settle-seconds", type=float, default=3)
    parser.add_argument("--rows", type=lambda text: set(text.split(",")),
                        default={"transport", "idle", "start", "conversion"},
                        help="which figures to measure: transport,idle,start,conversion (default all)")
    parser.add_argument("--json", type=Path, help="also write the rows, with every sample, to this file")
    args = parser.parse_args()
    bench = Bench(args)
    try:
        rows = bench.run()
    finally:
        bench.cleanup()
    if args.json:
        args.json.write_text(json.dumps(rows, indent=2) + "\n")
    print(table(rows))
    return 0


if __name__ == "__main__":
    sys.exit(main())
