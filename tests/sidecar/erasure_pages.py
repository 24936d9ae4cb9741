"""Pages drawn twice, with and without their text, and how well an erasure gets from one to the other.

Every page is one drawing: the copy without text is the ideal background that erasure should give
back. The engine (the stand-in Tesseract engine unless real model files are configured) finds the
boxes; the erasure under test fills them. The figures per page:

- residual: the share of the text pixels of the found lines that still differ from the ideal
  (by more than RESIDUAL_LEVEL in some channel);
- box_error: the mean absolute error (0-255, all channels) against the ideal inside the text boxes
  of the found lines (with their margin, so a rule or an edge smeared next to the text counts);
- outside_changed: the share of the pixels away from every text box (drawn, or reported by the
  engine) that differ from the page as it was given (erasure has no business there).
"""

from __future__ import annotations

import os
import sys
import tempfile
from dataclasses import dataclass, field
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple

from tests.sidecar.support import FONT_DIR, SIDECAR_DIR, TEST_ENGINE

if SIDECAR_DIR not in sys.path:
    sys.path.insert(0, SIDECAR_DIR)

WIDTH, HEIGHT = 1280, 720
# A pixel counts as text where the text moved it this far from the ideal, and as residual text
# where the erasure left it this far away.
TEXT_LEVEL = 24
RESIDUAL_LEVEL = 24
# Inside the erased boxes, a pixel is off where it ends this far from the ideal in some channel.
OFF_LEVEL = 40
# A text colour is right within this much of the true ink in every channel.
COLOUR_LEVEL = 48
# Text boxes are the drawn glyph boxes grown by this much: anti-aliasing and the pixel or two an
# erasure may grow its mask by belong to the text; beyond it nothing may change.
BOX_MARGIN = 6

Box = Tuple[int, int, int, int]  # x0, y0, x1, y1 (exclusive)


@dataclass
class Page:
    name: str
    with_text: Any      # H x W x 3 uint8, RGB
    without_text: Any
    text_boxes: List[Box]
    colours: List[Tuple[int, int, int]] = field(default_factory=list)  # each text's ink
    on_bar: List[bool] = field(default_factory=list)  # each text: a title on a bar or block header
    texts: List[str] = field(default_factory=list)


def _font(size: int, bold: bool = False, light: bool = False):
    from PIL import ImageFont

    name = "DejaVuSans-Bold.ttf" if bold else "DejaVuSans.ttf"
    return ImageFont.truetype(os.path.join(FONT_DIR, name), size)


Text = Tuple[str, Tuple[int, int], int, Tuple[int, int, int], bool]  # text, origin, size, colour, bold


def _compose(name: str, background: Any, texts: Sequence[Text], on_bar: Sequence[Text] = ()) -> Page:
    import numpy as np
    from PIL import Image, ImageDraw

    image = Image.fromarray(background)
    draw = ImageDraw.Draw(image)
    boxes = []
    for text, origin, size, colour, bold in texts:
        font = _font(size, bold)
        draw.text(origin, text, font=font, fill=colour)
        boxes.append(tuple(int(v) for v in draw.textbbox(origin, text, font=font)))
    return Page(name, np.asarray(image).copy(), background, boxes,
                [tuple(t[3]) for t in texts], [t in on_bar for t in texts], [t[0] for t in texts])


def _text_box(text: str, origin: Tuple[int, int], size: int, bold: bool) -> Box:
    from PIL import Image, ImageDraw

    draw = ImageDraw.Draw(Image.new("RGB", (1, 1)))
    return tuple(int(v) for v in draw.textbbox(origin, text, font=_font(size, bold)))


def _canvas(colour: Tuple[int, int, int]) -> Any:
    import numpy as np

    page = np.empty((HEIGHT, WIDTH, 3), dtype=np.uint8)
    page[:] = colour
    return page


def _rect(page: Any, box: Box, colour: Tuple[int, int, int]) -> None:
    x0, y0, x1, y1 = box
    page[y0:y1, x0:x1] = colour


def _body(x: int, y: int, lines: Sequence[str], size: int, colour, step: int) -> List[Text]:
    return [(line, (x, y + i * step), size, colour, False) for i, line in enumerate(lines)]


def flat_page() -> Page:
    page = _canvas((255, 255, 255))
    _rect(page, (0, 0, WIDTH, 120), (236, 240, 246))
    texts = [("Quarterly Results", (80, 30), 56, (25, 35, 60), True)]
    texts += _body(80, 200, ["Revenue grew in every region", "Costs stayed under the plan",
                             "Hiring continues next quarter"], 36, (40, 40, 40), 70)
    return _compose("flat", page, texts)


def gradient_page() -> Page:
    import numpy as np

    t = np.linspace(0.0, 1.0, HEIGHT, dtype=np.float64)[:, None, None]
    top, bottom = np.array([40, 80, 140.0]), np.array([235, 240, 250.0])
    page = np.broadcast_to(top + (bottom - top) * t, (HEIGHT, WIDTH, 3))
    s = np.linspace(0.0, 1.0, WIDTH)[None, :, None]
    page = np.round(page * (0.85 + 0.15 * s)).astype(np.uint8)
    texts = [("Market Overview", (90, 60), 60, (255, 255, 255), True)]
    texts += _body(90, 420, ["Customers prefer simple tools", "Prices keep falling slowly"], 38,
                   (20, 30, 50), 80)
    return _compose("gradient", page, texts)


def photo(width: int, height: int, seed: int = 7) -> Any:
    """A photograph stand-in: smooth colour fields, soft shapes and fine grain."""
    import cv2
    import numpy as np

    rng = np.random.default_rng(seed)
    coarse = rng.uniform(40, 220, size=(6, 10, 3)).astype(np.float32)
    field = cv2.resize(coarse, (width, height), interpolation=cv2.INTER_CUBIC)
    for _ in range(12):
        centre = (int(rng.integers(0, width)), int(rng.integers(0, height)))
        axes = (int(rng.integers(30, 160)), int(rng.integers(20, 110)))
        colour = tuple(float(c) for c in rng.uniform(20, 235, size=3))
        cv2.ellipse(field, centre, axes, float(rng.uniform(0, 180)), 0, 360, colour, -1, cv2.LINE_AA)
    field = cv2.GaussianBlur(field, (0, 0), 3)
    field += rng.normal(0, 6, size=field.shape).astype(np.float32)
    return np.clip(np.round(field), 0, 255).astype(np.uint8)


def photo_page() -> Page:
    page = _canvas((255, 255, 255))
    page[0:330] = photo(WIDTH, 330)
    texts = [("Summer Field Trip", (70, 110), 72, (255, 255, 255), True)]
    texts += _body(70, 400, ["The group visited three farms", "Everyone planted a tree"], 38,
                   (30, 30, 30), 80)
    return _compose("photo", page, texts)


def thin_light_page() -> Page:
    page = _canvas((250, 250, 250))
    texts = _body(80, 80, ["Small print matters to the careful reader",
                           "Light grey lines are easy to miss", "Notes for the speaker follow here",
                           "Remember to thank the hosts", "Questions are welcome at the end"],
                  24, (150, 150, 150), 60)
    return _compose("thin-light", page, texts)


def bar_page() -> Page:
    """White titles on coloured bars that hug them, and a rule just under a line of body text."""
    page = _canvas((255, 255, 255))
    _rect(page, (0, 66, WIDTH, 156), (31, 78, 154))
    _rect(page, (0, 504, WIDTH, 572), (214, 98, 30))
    _rect(page, (80, 292, 900, 295), (120, 120, 120))
    texts = [("Project Timeline", (80, 78), 58, (255, 255, 255), True),
             ("Delivery in spring", (80, 515), 40, (255, 255, 255), True)]
    texts += _body(80, 248, ["Design starts in January", "Testing follows in March"], 36,
                   (40, 40, 40), 90)
    return _compose("bar", page, texts)


def cards_page() -> Page:
    page = _canvas((242, 242, 242))
    colours = [(255, 255, 255), (225, 238, 252), (252, 236, 220)]
    texts: List[Text] = []
    for i, colour in enumerate(colours):
        x0 = 60 + i * 400
        _rect(page, (x0 - 4, 96, x0 + 344, 604), (180, 180, 190))
        _rect(page, (x0, 100, x0 + 340, 600), colour)
        texts.append((["Planning", "Building", "Shipping"][i], (x0 + 24, 130), 40, (30, 40, 90), True))
        texts += _body(x0 + 24, 230, ["Clear goals", "Small steps", "Happy users"], 30, (50, 50, 50), 60)
    return _compose("cards", page, texts)


# Slides as themes draw them, at the 1.5x scale PDF pages are rendered at (1440 x 810 for a
# 960 x 540 pt page): titles on bars only a little taller than the text, block headers over a
# tinted body, a footer bar, a gradient bar and a line that runs off its bar onto the page.
SLIDE_WIDTH, SLIDE_HEIGHT = 1440, 810
DARK_TEAL = (35, 55, 59)


def _bar_title(page: Any, text: str, x: int, y: int, size: int, colour, bold: bool, bar_colour,
               factor: float, bar_x0: int = 0, bar_x1: int = SLIDE_WIDTH) -> Text:
    """Draws a bar `factor` times as tall as the text's ink, centred on it; the title goes on it."""
    x0, y0, x1, y1 = _text_box(text, (x, y), size, bold)
    bar_height = factor * (y1 - y0)
    middle = 0.5 * (y0 + y1)
    _rect(page, (bar_x0, int(round(middle - bar_height / 2)), bar_x1, int(round(middle + bar_height / 2))),
          bar_colour)
    return (text, (x, y), size, colour, bold)


def bar_titles_page() -> Page:
    page = np_full(SLIDE_HEIGHT, SLIDE_WIDTH, (255, 255, 255))
    titles = [
        _bar_title(page, "Results by Region", 90, 60, 54, (255, 255, 255), True, (192, 38, 45), 1.1),
        _bar_title(page, "Green Energy Targets", 90, 230, 46, (255, 255, 255), True, (36, 128, 68), 1.4),
        _bar_title(page, "Open Questions", 90, 400, 42, (236, 236, 236), False, (88, 90, 96), 2.0),
        _bar_title(page, "Next Steps & Owners", 90, 570, 40, (255, 255, 255), True, (31, 78, 154), 1.25,
                   60, 700),
    ]
    texts = titles + [("Figures are shown in thousands", (760, 585), 28, DARK_TEAL, False)]
    return _compose("bar-titles", page, texts, titles)


def light_bars_page() -> Page:
    page = np_full(SLIDE_HEIGHT, SLIDE_WIDTH, (250, 250, 250))
    titles = [
        _bar_title(page, "Budget Review", 80, 80, 50, DARK_TEAL, True, (250, 221, 92), 1.2),
        _bar_title(page, "Customer Feedback", 80, 300, 44, (20, 40, 120), True, (201, 225, 250), 1.6),
        _bar_title(page, "Appendix and sources", 80, 520, 40, (0, 0, 0), False, (226, 226, 226), 1.1),
    ]
    texts = titles + _body(80, 400, ["Most users asked for faster exports"], 30, DARK_TEAL, 60)
    return _compose("light-bars", page, texts, titles)


def block_page() -> Page:
    page = np_full(SLIDE_HEIGHT, SLIDE_WIDTH, (255, 255, 255))
    texts: List[Text] = []
    titles: List[Text] = []
    for x0, header, tint, title, body in (
            (60, (30, 70, 160), (225, 232, 245), "Definition", ["A block has a header", "and a tinted body", "below it"]),
            (740, (176, 38, 42), (246, 226, 226), "Example", ["Headers are bars", "barely taller than", "their text"])):
        titles.append(_bar_title(page, title, x0 + 20, 120, 40, (255, 255, 255), True, header, 1.5,
                                 x0, x0 + 640))
        _, _, _, bar_bottom = _text_box(title, (x0 + 20, 120), 40, True)
        _rect(page, (x0, bar_bottom + 12, x0 + 640, 560), tint)
        texts += _body(x0 + 20, 220, body, 32, DARK_TEAL, 70)
    return _compose("block", page, titles + texts, titles)


def footer_page() -> Page:
    page = np_full(SLIDE_HEIGHT, SLIDE_WIDTH, (255, 255, 255))
    texts = [("Quarterly Planning", (80, 60), 56, DARK_TEAL, True)]
    texts += _body(80, 200, ["Three teams share one roadmap", "Reviews happen every month"], 32,
                   (60, 60, 60), 70)
    footer = [
        _bar_title(page, "Company confidential", 40, 762, 20, (230, 230, 235), False, (48, 50, 62), 1.4),
        ("12", (1380, 762), 20, (230, 230, 235), False),
    ]
    return _compose("footer", page, texts + footer, footer)


def gradient_bar_page() -> Page:
    import numpy as np

    page = np_full(SLIDE_HEIGHT, SLIDE_WIDTH, (255, 255, 255))
    title = ("Growth Strategy", (90, 100), 52, (255, 255, 255), True)
    x0, y0, x1, y1 = _text_box(*title[:3], True)
    top, bottom = int(0.5 * (y0 + y1) - 0.8 * (y1 - y0)), int(0.5 * (y0 + y1) + 0.8 * (y1 - y0))
    ramp = np.linspace(0.0, 1.0, SLIDE_WIDTH)[None, :, None]
    left, right = np.array([18, 52, 128.0]), np.array([96, 168, 236.0])
    page[top:bottom] = np.round(left + (right - left) * ramp).astype(np.uint8)
    second = ("Where we invest", (90, 380), 44, (255, 255, 255), True)
    x0, y0, x1, y1 = _text_box(*second[:3], True)
    top, bottom = int(0.5 * (y0 + y1) - 0.75 * (y1 - y0)), int(0.5 * (y0 + y1) + 0.75 * (y1 - y0))
    fall = np.linspace(0.0, 1.0, bottom - top)[:, None, None]
    page[top:bottom] = np.round(np.array([120, 40, 110.0]) + (np.array([200, 80, 150.0]) - np.array([120, 40, 110.0])) * fall).astype(np.uint8)
    texts = [title, second] + _body(90, 560, ["Invest where customers already are"], 30, DARK_TEAL, 60)
    return _compose("gradient-bar", page, texts, [title, second])


def crossing_page() -> Page:
    page = np_full(SLIDE_HEIGHT, SLIDE_WIDTH, (255, 255, 255))
    line = _bar_title(page, "This caption starts on the band and runs onto the page", 100, 300, 36,
                      DARK_TEAL, False, (255, 236, 160), 1.6, 0, 620)
    texts = [line, ("Dates are not final", (100, 480), 32, (90, 30, 30), False)]
    return _compose("crossing", page, texts, [])


def small_print_page() -> Page:
    """Body text of 12-16 pt at 1.5x in dark colours: thin strokes, mostly anti-aliased."""
    page = np_full(SLIDE_HEIGHT, SLIDE_WIDTH, (255, 255, 255))
    texts: List[Text] = []
    for i, (size, colour) in enumerate(((18, DARK_TEAL), (20, (31, 41, 55)), (22, (20, 40, 120)),
                                        (24, (60, 60, 60)), (18, (120, 20, 20)), (21, (0, 0, 0)))):
        texts.append((["Sources: annual report, page 12", "Axis in thousands of units",
                       "Footnote on the method used", "Shares rounded to whole percent",
                       "Prices exclude the sales tax", "All figures are preliminary"][i],
                      (100 + 620 * (i % 2), 120 + 110 * (i // 2)), size, colour, False))
    return _compose("small-print", page, texts)


def soft_print_page() -> Page:
    """The small print as a page scaled up from a smaller rendering shows it: softer strokes
    whose cores barely reach the ink's colour."""
    import cv2
    import numpy as np

    sharp = small_print_page()
    soften = lambda image: np.ascontiguousarray(cv2.resize(
        cv2.resize(image, (SLIDE_WIDTH * 2 // 3, SLIDE_HEIGHT * 2 // 3), interpolation=cv2.INTER_AREA),
        (SLIDE_WIDTH, SLIDE_HEIGHT), interpolation=cv2.INTER_LINEAR))
    return Page("soft-print", soften(sharp.with_text), soften(sharp.without_text), sharp.text_boxes,
                sharp.colours, sharp.on_bar)


def np_full(height: int, width: int, colour: Tuple[int, int, int]) -> Any:
    import numpy as np

    page = np.empty((height, width, 3), dtype=np.uint8)
    page[:] = colour
    return page


BAR_PAGES: Dict[str, Callable[[], Page]] = {
    "bar-titles": bar_titles_page,
    "light-bars": light_bars_page,
    "block": block_page,
    "footer": footer_page,
    "gradient-bar": gradient_bar_page,
    "crossing": crossing_page,
    "small-print": small_print_page,
    "soft-print": soft_print_page,
}


PAGES: Dict[str, Callable[[], Page]] = {
    "flat": flat_page,
    "gradient": gradient_page,
    "photo": photo_page,
    "thin-light": thin_light_page,
    "bar": bar_page,
    "cards": cards_page,
    **BAR_PAGES,
}


# --- the engine --------------------------------------------------------------------------------

def engine_name() -> str:
    if os.environ.get("VORNELDA_RAPID_DET_MODEL_PATH"):
        return "RapidOCR with the configured PP-OCRv5 models"
    return "the stand-in Tesseract engine (tests/fixtures/ocr_test_engine)"


def make_engine() -> Any:
    """The real RapidOCR engine when its model files are configured in the environment (the
    sidecar's own variables), otherwise the stand-in Tesseract engine."""
    from vornelda_ocr.engines import RapidEngine
    from vornelda_ocr.settings import Settings

    if os.environ.get("VORNELDA_RAPID_DET_MODEL_PATH"):
        from vornelda_ocr.settings import load_settings

        return RapidEngine(load_settings(dict(os.environ, VORNELDA_OCR_PORT="1")))
    if TEST_ENGINE not in sys.path:
        sys.path.insert(0, TEST_ENGINE)
    models = tempfile.mkdtemp(prefix="erasure-models-")
    paths = []
    for role in ("det", "rec", "cls"):
        path = os.path.join(models, f"{role}.onnx")
        with open(path, "wb") as f:
            f.write(b"model")
        paths.append(path)
    settings = Settings(port=1, token=None, provider="rapid", model_type="mobile",
                        paddle_det_model_dir=None, paddle_rec_model_dir=None,
                        rapid_model_root_dir=models, rapid_det_model_path=paths[0],
                        rapid_rec_model_path=paths[1], rapid_cls_model_path=paths[2],
                        lama_model_path=None)
    return RapidEngine(settings)


# --- erasures ----------------------------------------------------------------------------------

def erase_as_before(rgb: Any, lines: Sequence[Any]) -> Any:
    """The standard erasure as it was: every dilated line box inpainted whole."""
    import cv2

    from vornelda_ocr.erasure import text_mask

    mask = text_mask(rgb.shape[0], rgb.shape[1], [line.polygon for line in lines])
    if not mask.any():
        return rgb.copy()
    return cv2.inpaint(rgb[:, :, ::-1].copy(), mask, 5, cv2.INPAINT_NS)[:, :, ::-1].copy()


def erase_as_now(rgb: Any, lines: Sequence[Any]) -> Any:
    """The standard erasure as the sidecar runs it today."""
    from vornelda_ocr.erasure import erase_lines, text_mask
    from vornelda_ocr.ocr_page import line_inks

    mask = text_mask(rgb.shape[0], rgb.shape[1], [line.polygon for line in lines])
    return erase_lines(rgb, mask, lines, line_inks(rgb, lines))


# --- figures -----------------------------------------------------------------------------------

def _grown(box: Box, margin: int, width: int, height: int) -> Box:
    x0, y0, x1, y1 = box
    return max(0, x0 - margin), max(0, y0 - margin), min(width, x1 + margin), min(height, y1 + margin)


def _engine_boxes(lines: Sequence[Any]) -> List[Sequence[Tuple[float, float]]]:
    """What the engine took for text, word by word where it says where the words are (a line box
    may span the gaps between columns), and the word boxes the erasure reaches from them (a word
    box may stop short of its word's last letter)."""
    from vornelda_ocr.erasure import text_boxes

    return [w.polygon for line in lines for w in (line.words or [])] + [
        line.polygon for line in lines if not line.words] + text_boxes(lines)


def _polygon_box(polygon: Sequence[Tuple[float, float]]) -> Box:
    xs = [p[0] for p in polygon]
    ys = [p[1] for p in polygon]
    return int(min(xs)), int(min(ys)), int(max(xs) + 0.999), int(max(ys) + 0.999)


def _overlaps(a: Box, polygon: Sequence[Tuple[float, float]]) -> bool:
    xs = [p[0] for p in polygon]
    ys = [p[1] for p in polygon]
    ix = min(a[2], max(xs)) - max(a[0], min(xs))
    iy = min(a[3], max(ys)) - max(a[1], min(ys))
    return ix > 0 and iy > 0 and ix * iy >= 0.3 * (a[2] - a[0]) * (a[3] - a[1])


def found_boxes(page: Page, lines: Sequence[Any]) -> List[Box]:
    """The drawn text boxes that the engine found (a box of its covers most of them)."""
    return [box for box in page.text_boxes if any(_overlaps(box, line.polygon) for line in lines)]


def figures(page: Page, lines: Sequence[Any], erased: Any) -> Dict[str, float]:
    import numpy as np

    height, width = page.with_text.shape[:2]
    ideal = page.without_text.astype(np.int16)
    given = page.with_text.astype(np.int16)
    out = erased.astype(np.int16)

    # The boxes: the drawn text and whatever the engine took for text.
    inside = np.zeros((height, width), dtype=bool)
    for box in page.text_boxes + [_polygon_box(polygon) for polygon in _engine_boxes(lines)]:
        x0, y0, x1, y1 = _grown(box, BOX_MARGIN, width, height)
        inside[y0:y1, x0:x1] = True
    found = np.zeros((height, width), dtype=bool)
    for box in found_boxes(page, lines):
        x0, y0, x1, y1 = _grown(box, BOX_MARGIN, width, height)
        found[y0:y1, x0:x1] = True

    erased = found.copy()
    for polygon in _erased_boxes(page, lines):
        x0, y0, x1, y1 = _polygon_box(polygon)
        erased[max(0, y0):y1, max(0, x0):x1] = True

    error = np.abs(out - ideal).max(axis=2)
    text = (np.abs(given - ideal).max(axis=2) > TEXT_LEVEL) & found
    left = error > RESIDUAL_LEVEL
    changed = (out != given).any(axis=2)
    return {
        "residual": float((text & left).sum() / max(1, text.sum())),
        "box_error": float(np.abs(out - ideal)[found].mean()) if found.any() else 0.0,
        "box_off": float((erased & (error > OFF_LEVEL)).sum() / max(1, erased.sum())),
        "outside_changed": float((changed & ~inside).sum() / max(1, (~inside).sum())),
    }


def _erased_boxes(page: Page, lines: Sequence[Any]) -> List[Sequence[Tuple[float, float]]]:
    """The boxes the erasure works on, of the lines that hold drawn text."""
    from vornelda_ocr.erasure import text_boxes

    found = [line for line in lines if any(_overlaps(box, line.polygon) for box in page.text_boxes)]
    return text_boxes(found)


def colour_figures(page: Page, answer: Dict[str, Any]) -> List[Dict[str, Any]]:
    """Per drawn text that the engine found: its true ink and the colours the answer (an /ocr
    page) gives the runs on it (the colours a slide's text takes), and whether all are within
    COLOUR_LEVEL."""
    out = []
    for box, truth, on_bar in zip(page.text_boxes, page.colours, page.on_bar):
        x0, y0, x1, y1 = box
        slack = 0.5 * (y1 - y0)
        got = []
        for line in answer["lines"]:
            b = line["boundingBox"]
            cx, cy = b["x"] + b["width"] / 2, b["y"] + b["height"] / 2
            if x0 - slack <= cx <= x1 + slack and y0 - slack <= cy <= y1 + slack:
                got += [run.get("color", line.get("color")) for run in line.get("runs", [])] or [line.get("color")]
        if not got:
            continue
        worst = max(max(abs(int(c[i:i + 2], 16) - t) for i, t in zip((1, 3, 5), truth)) for c in got)
        out.append({"truth": "#%02X%02X%02X" % tuple(truth), "got": got, "worst": worst,
                    "on_bar": on_bar, "within": worst <= COLOUR_LEVEL})
    return out


def answer(page: Page, lines: Sequence[Any]) -> Dict[str, Any]:
    """The /ocr page the sidecar builds from the engine's lines."""
    from vornelda_ocr.ocr_page import build_page

    return build_page(page.with_text, lines)


def answered_lines(answer: Dict[str, Any]) -> List[Any]:
    """An /ocr page's lines as the engine gave them: polygons, and words where runs say."""
    from vornelda_ocr.engines import Line, Word

    return [Line(line["content"], line["confidence"], [tuple(p) for p in line["boundingPolygon"]],
                 [Word(run["text"], [tuple(p) for p in run["boundingPolygon"]]) for run in line["runs"]]
                 if line.get("runs") else None)
            for line in answer["lines"]]


def recognise(engine: Any, page: Page) -> List[Any]:
    return engine.recognise(page.with_text[:, :, ::-1].copy())
