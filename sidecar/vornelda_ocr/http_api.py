"""The sidecar's HTTP surface: GET /health and POST /ocr on 127.0.0.1.

Only the application that started us may talk to us. It hands us a fresh
random token in VORNELDA_OCR_TOKEN and sends it in X-Vornelda-Token with every
request but GET /health. A request without that token, one carrying an Origin
header (a web page trying its luck) or one whose Host is not our own loopback
address and port (DNS rebinding) is refused with 403 before anything else is
looked at.

GET /health needs no token: the application asks it before it knows who
listens on our port, and must not hand its token to whoever that is. It
learns that it is us from the proof in the answer instead.
"""

from __future__ import annotations

import hashlib
import hmac
import json
import threading
import time
import traceback
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any, Dict, Mapping, Optional, Tuple
from urllib.parse import parse_qs, urlsplit

from . import stdio_guard
from .engine_loader import FAILED, LOADING, EngineLoader
from .erasure import PRECISE, STANDARD, ErasureUnavailable, LamaEraser
from .page_image import BadImage

TOKEN_HEADER = "X-Vornelda-Token"
# A 10 MB page is about 14 MB of base64; this leaves ample room without
# letting one request hold unbounded memory.
MAX_BODY_BYTES = 256 * 1024 * 1024


def refusal_reason(headers: Mapping[str, str], token: Optional[str], port: int,
                   needs_token: bool = True) -> Optional[str]:
    """Why a request must be refused, or None when it may proceed. Without a
    configured token nothing is served: there would be nothing to prove."""
    if not token:
        return "no access token configured"
    if headers.get("Origin") is not None:
        return "cross-origin request"
    host = (headers.get("Host") or "").strip().lower()
    if host not in (f"127.0.0.1:{port}", f"localhost:{port}"):
        return "foreign host"
    if not needs_token:
        return None
    given = headers.get(TOKEN_HEADER)
    if given is None or not hmac.compare_digest(given.encode("utf-8"), token.encode("utf-8")):
        return "missing or wrong token"
    return None


def health_proof(token: Optional[str], challenge: str) -> str:
    """Proves to the application that we hold its token: the HMAC-SHA256 of
    its fresh challenge, keyed with the token. Another program on our port
    cannot answer this, so the application never takes it for us."""
    return hmac.new((token or "").encode("utf-8"), challenge.encode("utf-8"), hashlib.sha256).hexdigest()


def describe_filename(value: Any) -> str:
    """The file name as a safe, short label for our log; it is never opened."""
    if not isinstance(value, str) or not value:
        return "(unnamed)"
    label = "".join(ch if ch.isprintable() else "?" for ch in value)
    return label[:120]


class RequestError(Exception):
    def __init__(self, status: int, message: str) -> None:
        super().__init__(message)
        self.status = status
        self.message = message


def parse_ocr_request(body: bytes) -> Tuple[str, str, str]:
    """Answers (file, filename label, erasure mode) or raises RequestError."""
    try:
        payload = json.loads(body.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        raise RequestError(400, "The request body is not valid JSON") from None
    if not isinstance(payload, dict):
        raise RequestError(400, "The request body must be a JSON object")

    file = payload.get("file")
    if not isinstance(file, str):
        raise RequestError(400, "The request has no image: file must be base64 text")

    filename = payload.get("filename")
    if filename is not None and not isinstance(filename, str):
        raise RequestError(400, "filename must be text")

    file_type = payload.get("fileType", 1)
    if file_type is not None and (isinstance(file_type, bool) or file_type != 1):
        raise RequestError(400, "Unsupported fileType: only page images (1) are accepted")

    mode = payload.get("erasureMode")
    if mode is None or mode == "":
        mode = STANDARD
    if not isinstance(mode, str) or mode not in (STANDARD, PRECISE):
        shown = mode if isinstance(mode, str) else json.dumps(mode)
        raise RequestError(400, f"Unknown erasureMode: {describe_filename(shown)}")
    return file, describe_filename(filename), mode


class StageClock:
    """Milliseconds spent in each stage of one page, lap by lap."""

    def __init__(self) -> None:
        self.ms: Dict[str, float] = {}
        self._last = time.perf_counter()

    def lap(self, stage: str) -> None:
        now = time.perf_counter()
        self.ms[stage] = round((now - self._last) * 1000, 1)
        self._last = now

    def add_seconds(self, stages: Mapping[str, float]) -> None:
        for stage, seconds in stages.items():
            self.ms[stage] = round(float(seconds) * 1000, 1)


class OcrService:
    """What the handlers share: the settings, the engine and the erasers."""

    def __init__(self, token: Optional[str], port: int, loader: EngineLoader,
                 lama: LamaEraser, report_stage_times: bool = False) -> None:
        self.token = token
        self.port = port
        self.loader = loader
        self.lama = lama
        # For the engine benchmark: every answer also carries "stageMs", the time of each stage.
        self.report_stage_times = report_stage_times
        # Engines are not promised to be thread-safe; one page at a time.
        self.recognise_lock = threading.Lock()

    def health(self) -> Tuple[int, Dict[str, Any]]:
        state, message, _ = self.loader.snapshot()
        labels = self.loader.labels
        status = {LOADING: "starting", FAILED: "error"}.get(state, "ok")
        body = {
            "status": status,
            "ocr": status == "ok",
            "message": message,
            "model": labels.model,
            "modelType": labels.model_type,
            "provider": labels.provider,
            "runtime": labels.runtime,
        }
        # 503 while loading keeps the application waiting; a load that failed
        # for good is an answer ("up, but no OCR") so the user sees why.
        return (503 if state == LOADING else 200), body

    def recognise(self, body: bytes) -> Dict[str, Any]:
        state, message, engine = self.loader.snapshot()
        if state == LOADING:
            raise RequestError(503, "The OCR engine is still loading; try again in a moment")
        if state == FAILED or engine is None:
            raise RequestError(503, message)

        file, label, mode = parse_ocr_request(body)

        from .page_image import decode_base64, decode_page

        if mode == PRECISE:
            # Say so before spending an OCR run on a page we cannot finish.
            try:
                self.lama.ensure_available()
            except ErasureUnavailable as e:
                raise RequestError(503, str(e)) from None

        started = time.monotonic()
        clock = StageClock()
        try:
            data = decode_base64(file)
        except BadImage as e:
            raise RequestError(e.status, e.message) from None
        del file

        # One page at a time from its decoding on: a decoded page is many times its file, and
        # concurrent requests must not each hold one while they wait for the engine.
        with self.recognise_lock:
            try:
                rgb = decode_page(data)
            except BadImage as e:
                raise RequestError(e.status, e.message) from None
            del data
            clock.lap("decoding")
            return self._recognise_decoded(engine, rgb, label, mode, started, clock)

    def _recognise_decoded(self, engine: Any, rgb: Any, label: str, mode: str,
                           started: float, clock: StageClock) -> Dict[str, Any]:
        from .erasure import erase_lines, text_mask
        from .ocr_page import build_page, line_inks
        from .page_image import png_data_url

        bgr = rgb[:, :, ::-1].copy()
        try:
            lines = engine.recognise(bgr)
        except Exception as e:  # noqa: BLE001 - the engine's failure is the answer
            stdio_guard.log(traceback.format_exc().replace("\n", " | "))
            raise RequestError(500, f"OCR failed: {type(e).__name__}: {e}") from None
        del bgr
        clock.lap("engine")
        clock.add_seconds(getattr(engine, "last_stage_seconds", None) or {})

        inks = line_inks(rgb, lines)
        page = build_page(rgb, lines, inks)
        clock.lap("colour")
        mask = text_mask(rgb.shape[0], rgb.shape[1], [line.polygon for line in lines])
        try:
            erased = (self.lama.erase(rgb, mask) if mode == PRECISE
                      else erase_lines(rgb, mask, lines, inks))
        except ErasureUnavailable as e:
            raise RequestError(503, str(e)) from None
        except Exception as e:  # noqa: BLE001
            stdio_guard.log(traceback.format_exc().replace("\n", " | "))
            raise RequestError(500, f"Text erasure failed: {type(e).__name__}: {e}") from None
        clock.lap("erasure")
        page["erasedBackground"] = png_data_url(erased)
        clock.lap("png")

        stdio_guard.info(
            f"Recognised {label}: {len(page['lines'])} lines, {page['width']}x{page['height']}, "
            f"{mode} erasure, {time.monotonic() - started:.2f}s"
        )
        answer: Dict[str, Any] = {"status": "ok", "pages": [page]}
        if self.report_stage_times:
            answer["stageMs"] = clock.ms
        return answer


class OcrRequestHandler(BaseHTTPRequestHandler):
    server_version = "VorneldaOCR/1"
    sys_version = ""
    protocol_version = "HTTP/1.1"
    # Bounds how long a stalled client can hold a thread.
    timeout = 120

    def version_string(self) -> str:
        return self.server_version

    @property
    def service(self) -> OcrService:
        return self.server.service  # type: ignore[attr-defined]

    # -- plumbing ---------------------------------------------------------

    def log_message(self, format: str, *args: Any) -> None:  # noqa: A002 - base signature
        stdio_guard.log("%s %s" % (self.address_string(), format % args))

    def log_request(self, code: Any = "-", size: Any = "-") -> None:
        pass  # one line per recognised page is enough; see OcrService.recognise

    def _send(self, status: int, body: bytes, content_type: str) -> None:
        try:
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Cache-Control", "no-store")
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(body)
        except OSError:
            pass  # the client went away; nothing to tell it
        self.close_connection = True

    def send_text(self, status: int, text: str) -> None:
        self._send(status, text.encode("utf-8"), "text/plain; charset=utf-8")

    def send_json(self, status: int, value: Any) -> None:
        body = json.dumps(value, ensure_ascii=False, separators=(",", ":")).encode("utf-8")
        self._send(status, body, "application/json")

    def send_error(self, code: int, message: Optional[str] = None, explain: Optional[str] = None) -> None:
        # Plain text like every other answer of ours, never an HTML page.
        text = message or self.responses.get(code, ("Error",))[0]
        if code >= 200 and code not in (204, 304) and self.command != "HEAD":
            self.send_text(code, text)
        else:
            self._send(code, b"", "text/plain; charset=utf-8")

    def _refused(self) -> bool:
        needs_token = not (self.command == "GET" and self._path() == "/health")
        reason = refusal_reason(self.headers, self.service.token, self.service.port, needs_token)
        if reason is None:
            return False
        path = describe_filename(self.path.split("?", 1)[0])
        stdio_guard.log(f"Refused {self.command} {path}: {reason}")
        self.send_text(403, "Forbidden")
        return True

    def handle_expect_100(self) -> bool:
        # Say "continue" only to a request that will be accepted.
        if self._refused():
            return False
        return super().handle_expect_100()

    def _path(self) -> str:
        return urlsplit(self.path).path

    # -- routes -------------------------------------------------------------

    def do_GET(self) -> None:  # noqa: N802 - http.server naming
        if self._refused():
            return
        if self._path() != "/health":
            self.send_text(404, "Not found")
            return
        status, body = self.service.health()
        challenge = parse_qs(urlsplit(self.path).query).get("challenge", [""])[0]
        if challenge:
            body["proof"] = health_proof(self.service.token, challenge)
        self.send_json(status, body)

    def do_POST(self) -> None:  # noqa: N802
        if self._refused():
            return
        if self._path() != "/ocr":
            self.send_text(404, "Not found")
            return
        if "chunked" in (self.headers.get("Transfer-Encoding") or "").lower():
            self.send_text(411, "Content-Length is required")
            return
        raw_length = self.headers.get("Content-Length")
        try:
            length = int(raw_length) if raw_length is not None else -1
        except ValueError:
            length = -1
        if length < 0:
            self.send_text(411, "Content-Length is required")
            return
        if length > MAX_BODY_BYTES:
            self.send_text(413, f"The request is too large (at most {MAX_BODY_BYTES} bytes)")
            return
        try:
            body = self.rfile.read(length)
        except OSError:
            self.close_connection = True
            return
        if len(body) != length:
            self.send_text(400, "The request body is incomplete")
            return
        try:
            result = self.service.recognise(body)
        except RequestError as e:
            self.send_text(e.status, e.message)
            return
        except MemoryError:
            self.send_text(507, "Not enough memory to process this image")
            return
        except Exception as e:  # noqa: BLE001 - never leave a request unanswered
            stdio_guard.log(traceback.format_exc().replace("\n", " | "))
            self.send_text(500, f"OCR request failed: {type(e).__name__}: {e}")
            return
        self.send_json(200, result)

    def do_PUT(self) -> None:  # noqa: N802
        self._method_not_allowed()

    def do_DELETE(self) -> None:  # noqa: N802
        self._method_not_allowed()

    def do_PATCH(self) -> None:  # noqa: N802
        self._method_not_allowed()

    def _method_not_allowed(self) -> None:
        if self._refused():
            return
        self.send_text(405, "Method not allowed")


class OcrHttpServer(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    # The application may send a burst of pages at once (a long PDF); connections that find the
    # listen queue full are reset, so the queue holds such a burst until the threads take them.
    request_queue_size = 128

    def __init__(self, port: int, service: OcrService) -> None:
        self.service = service
        super().__init__(("127.0.0.1", port), OcrRequestHandler)

    def handle_error(self, request: Any, client_address: Any) -> None:
        stdio_guard.log("Unhandled error in a request: " + traceback.format_exc().replace("\n", " | "))
