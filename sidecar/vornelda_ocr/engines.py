"""The OCR engines behind /ocr, each reduced to one small interface.

An engine takes a page as a BGR image (H x W x 3, uint8) and answers the text
lines it found: text, confidence, a polygon in the page's pixels and, where the
engine can tell, the words with their own polygons. Everything else (colours,
erasure, the JSON answer) is built on that, so it works the same whichever
engine runs.
"""

from __future__ import annotations

import os
from dataclasses import dataclass, field
from typing import Any, List, Optional, Protocol, Sequence, Tuple

from .settings import Settings

Point = Tuple[float, float]


@dataclass
class Word:
    text: str
    polygon: List[Point]


@dataclass
class Line:
    text: str
    confidence: float
    polygon: List[Point]
    words: Optional[List[Word]] = field(default=None)


class Engine(Protocol):
    # Labels reported by /health; the application shows
    # "{model} {modelType}" and "{provider} via {runtime}".
    model: str
    model_type: str
    provider: str
    runtime: str

    def recognise(self, image_bgr: Any) -> List[Line]: ...


class EngineLoadError(RuntimeError):
    """A failure that retrying cannot fix (missing package, model, setting)."""


@dataclass(frozen=True)
class EngineLabels:
    model: str
    model_type: str
    provider: str
    runtime: str


def labels_for(settings: Settings) -> EngineLabels:
    if settings.provider == "paddle":
        return EngineLabels("PP-OCRv5", settings.model_type, "PaddleOCR", "PaddlePaddle")
    return EngineLabels("PP-OCRv5", settings.model_type, "RapidOCR", "ONNXRuntime")


def _polygon(points: Any) -> List[Point]:
    out: List[Point] = []
    for p in points:
        out.append((float(p[0]), float(p[1])))
    if len(out) < 3:
        raise ValueError("a text polygon needs at least three points")
    return out


def _rect_polygon(polygons: Sequence[Sequence[Point]]) -> List[Point]:
    xs = [p[0] for poly in polygons for p in poly]
    ys = [p[1] for poly in polygons for p in poly]
    x0, x1, y0, y1 = min(xs), max(xs), min(ys), max(ys)
    return [(x0, y0), (x1, y0), (x1, y1), (x0, y1)]


def _require_file(path: Optional[str], what: str) -> str:
    if not path:
        raise EngineLoadError(f"{what} is not configured")
    if not os.path.isfile(path):
        raise EngineLoadError(f"{what} not found at {path}")
    return path


def _require_dir(path: Optional[str], what: str) -> str:
    if not path:
        raise EngineLoadError(f"{what} is not configured")
    if not os.path.isdir(path):
        raise EngineLoadError(f"{what} not found at {path}")
    return path


# ONNX Runtime's worker threads spin while they wait for work unless told otherwise. On an idle
# machine that buys nothing; beside other busy programs the spinning threads take the cores the
# working ones need (a 1080p page took more than twice as long at a load of 30-40). The number
# of threads stays the runtime's own (one per core).
SESSION_CONFIG = {
    "session.intra_op.allow_spinning": "0",
    "session.inter_op.allow_spinning": "0",
}


def rapid_session_options(build: Any, engine_cfg: Any) -> Any:
    """The session options the package would build, with SESSION_CONFIG added."""
    options = build(engine_cfg)
    for key, value in SESSION_CONFIG.items():
        options.add_session_config_entry(key, value)
    return options


def _use_quiet_rapid_sessions() -> None:
    """Makes every ONNX Runtime session the package builds from now on carry SESSION_CONFIG.

    The package's configuration has no key for session settings, and a session handed in
    ready-made cannot pass through its configuration; so the package's session class is
    replaced, in this process, by one that adds them to the options it builds."""
    from rapidocr.inference_engine import onnxruntime as ort_engine

    package_session = ort_engine.OrtInferSession
    if getattr(package_session, "quiet_threads", False):
        return

    class QuietThreadsSession(package_session):  # type: ignore[misc, valid-type]
        quiet_threads = True

        @staticmethod
        def _init_sess_opts(cfg: Any) -> Any:
            return rapid_session_options(package_session._init_sess_opts, cfg)

    ort_engine.OrtInferSession = QuietThreadsSession


class RapidEngine:
    """RapidOCR on ONNX Runtime with the PP-OCRv5 mobile models."""

    def __init__(self, settings: Settings) -> None:
        labels = labels_for(settings)
        self.model, self.model_type = labels.model, labels.model_type
        self.provider, self.runtime = labels.provider, labels.runtime

        det = _require_file(settings.rapid_det_model_path, "The PP-OCRv5 detection model")
        rec = _require_file(settings.rapid_rec_model_path, "The PP-OCRv5 recognition model")
        cls = _require_file(settings.rapid_cls_model_path, "The PP-OCRv5 orientation model")
        root = settings.rapid_model_root_dir or os.path.dirname(det)

        try:
            from rapidocr import EngineType, LangDet, LangRec, ModelType, OCRVersion, RapidOCR
        except ImportError as e:
            raise EngineLoadError(f"RapidOCR is not installed: {e}") from e
        _use_quiet_rapid_sessions()

        # The package defaults to PP-OCRv4 and would look for (or fetch) other
        # files; every stage is pinned to the PP-OCRv5 files we were given.
        params = {
            "Global.model_root_dir": root,
            "Global.return_word_box": True,
            "Global.log_level": "warning",
            "Det.engine_type": EngineType.ONNXRUNTIME,
            "Det.lang_type": LangDet.CH,
            "Det.model_type": ModelType.MOBILE,
            "Det.ocr_version": OCRVersion.PPOCRV5,
            "Det.model_path": det,
            "Rec.engine_type": EngineType.ONNXRUNTIME,
            "Rec.lang_type": LangRec.CH,
            "Rec.model_type": ModelType.MOBILE,
            "Rec.ocr_version": OCRVersion.PPOCRV5,
            "Rec.model_path": rec,
            "Cls.engine_type": EngineType.ONNXRUNTIME,
            "Cls.lang_type": LangDet.CH,
            "Cls.model_type": ModelType.MOBILE,
            "Cls.ocr_version": OCRVersion.PPOCRV5,
            "Cls.model_path": cls,
        }
        self._engine = RapidOCR(params=params)
        # Seconds of each of the package's stages on the last page (the benchmark reads them).
        self.last_stage_seconds: dict = {}

    def recognise(self, image_bgr: Any) -> List[Line]:
        # The call's own flag decides whether word boxes are computed, whatever
        # the constructor was told.
        result = self._engine(image_bgr, return_word_box=True)
        elapsed = list(getattr(result, "elapse_list", None) or [])
        self.last_stage_seconds = dict(zip(("detection", "classification", "recognition"),
                                           (float(s or 0) for s in elapsed)))
        return rapid_output_to_lines(result)


def rapid_output_to_lines(result: Any) -> List[Line]:
    boxes = getattr(result, "boxes", None)
    txts = getattr(result, "txts", None)
    scores = getattr(result, "scores", None)
    if boxes is None or txts is None or scores is None:
        return []
    lines: List[Line] = []
    for box, text, score in zip(list(boxes), list(txts), list(scores)):
        text = str(text)
        if text.strip():
            lines.append(Line(text, float(score), _polygon(box)))
    _attach_rapid_words(lines, list(txts), getattr(result, "word_results", None))
    return lines


def _is_word_triple(item: Any) -> bool:
    return (isinstance(item, (tuple, list)) and len(item) == 3 and isinstance(item[0], str))


def _flatten_words(value: Any) -> List[Word]:
    words: List[Word] = []
    if _is_word_triple(value):
        if value[2] is not None and value[0].strip():
            try:
                words.append(Word(value[0], _polygon(value[2])))
            except (TypeError, ValueError, IndexError):
                pass
        return words
    if isinstance(value, (tuple, list)):
        for item in value:
            words.extend(_flatten_words(item))
    return words


def _attach_rapid_words(lines: List[Line], txts: List[Any], word_results: Any) -> None:
    """Gives each line its words, whichever layout the package used.

    Releases differ: some nest the words per line, some give one flat list for
    the page, and lines without word boxes are dropped from the nested form, so
    it only lines up with the lines when the counts agree. When it does not,
    each word goes to the line whose box holds the word's centre.
    """
    if not word_results or not lines:
        return
    word_results = list(word_results)
    nested = all(
        isinstance(item, (tuple, list)) and not _is_word_triple(item) for item in word_results
    )
    if nested and len(word_results) == len(txts) and len(lines) == len(txts):
        for line, item in zip(lines, word_results):
            line.words = _flatten_words(item) or None
        return

    buckets: List[List[Word]] = [[] for _ in lines]
    for word in _flatten_words(word_results):
        cx = sum(p[0] for p in word.polygon) / len(word.polygon)
        cy = sum(p[1] for p in word.polygon) / len(word.polygon)
        best, best_area = -1, float("inf")
        for index, line in enumerate(lines):
            xs = [p[0] for p in line.polygon]
            ys = [p[1] for p in line.polygon]
            if min(xs) <= cx <= max(xs) and min(ys) <= cy <= max(ys):
                area = (max(xs) - min(xs)) * (max(ys) - min(ys))
                if area < best_area:
                    best, best_area = index, area
        if best >= 0:
            buckets[best].append(word)
    for line, words in zip(lines, buckets):
        line.words = words or None


class PaddleEngine:
    """PaddleOCR on PaddlePaddle with the PP-OCRv5 server models."""

    def __init__(self, settings: Settings) -> None:
        labels = labels_for(settings)
        self.model, self.model_type = labels.model, labels.model_type
        self.provider, self.runtime = labels.provider, labels.runtime

        det_dir = _require_dir(settings.paddle_det_model_dir, "The PP-OCRv5 server detection model")
        rec_dir = _require_dir(settings.paddle_rec_model_dir, "The PP-OCRv5 server recognition model")
        try:
            from paddleocr import PaddleOCR
        except ImportError as e:
            raise EngineLoadError(f"PaddleOCR is not installed: {e}") from e

        self._engine = PaddleOCR(
            text_detection_model_name="PP-OCRv5_server_det",
            text_detection_model_dir=det_dir,
            text_recognition_model_name="PP-OCRv5_server_rec",
            text_recognition_model_dir=rec_dir,
            use_doc_orientation_classify=False,
            use_doc_unwarping=False,
            use_textline_orientation=False,
            return_word_box=True,
            text_det_limit_side_len=960,
        )

    def recognise(self, image_bgr: Any) -> List[Line]:
        results = self._engine.predict(image_bgr)
        lines: List[Line] = []
        for res in results or []:
            lines.extend(paddle_result_to_lines(res))
            break  # one image in, one page out
        return lines


def paddle_result_to_lines(res: Any) -> List[Line]:
    def get(key: str) -> Any:
        try:
            return res[key]
        except (KeyError, TypeError, IndexError):
            return None

    texts = list(get("rec_texts") or [])
    scores = list(get("rec_scores") or [])
    polys = get("rec_polys")
    polys = list(polys) if polys is not None else []
    tokens = get("text_word")
    regions = get("text_word_region")
    with_words = (
        tokens is not None and regions is not None
        and len(tokens) == len(texts) and len(regions) == len(texts)
    )

    lines: List[Line] = []
    for i, (text, score, poly) in enumerate(zip(texts, scores, polys)):
        text = str(text)
        if not text.strip():
            continue
        words = _group_paddle_tokens(tokens[i], regions[i]) if with_words else None
        lines.append(Line(text, float(score), _polygon(poly), words))
    return lines


def _group_paddle_tokens(tokens: Any, regions: Any) -> Optional[List[Word]]:
    # PaddleOCR reports word pieces with separate " " tokens between words;
    # the pieces between two blanks form one word.
    words: List[Word] = []
    pieces: List[str] = []
    polys: List[List[Point]] = []

    def flush() -> None:
        if pieces:
            words.append(Word("".join(pieces), _rect_polygon(polys)))
        pieces.clear()
        polys.clear()

    try:
        for token, region in zip(tokens, regions):
            token = str(token)
            if not token.strip():
                flush()
                continue
            pieces.append(token)
            polys.append(_polygon(region))
        flush()
    except (TypeError, ValueError, IndexError):
        return None
    return words or None


def create_engine(settings: Settings) -> Engine:
    if settings.provider == "rapid":
        return RapidEngine(settings)
    if settings.provider == "paddle":
        return PaddleEngine(settings)
    raise EngineLoadError(f"Unknown OCR provider: {settings.provider}")
