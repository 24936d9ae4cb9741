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
from dataclasses import dataclass
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple

from tests.sidecar.support import FONT_DIR, SIDECAR_DIR, TEST_ENGINE

if SIDECAR_DIR not in sys.path:
    sys.path.insert(0, SIDECAR_DIR)

WIDTH, HEIGHT = 1280, 720
# A pixel counts as text where the text moved it this far from the ideal, and as residual text
# where the erasure left it this far away.
TEXT_LEVEL = 24
RESIDUAL_LEVEL = 24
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


def _font(size: int, bold: bool = False, light: bool = False):
    from PIL import ImageFont

    name = "DejaVuSans-Bold.ttf" if bold else "DejaVuSans.ttf"
    return ImageFont.truetype(os.path.join(FONT_DIR, name), size)


Text = Tuple[str, Tuple[int, int], int, Tuple[int, int, int], bool]  # text, origin, size, colour, bold


def _compose(name: str, background: Any, texts: Sequence[Text]) -> Page:
    import numpy as np
    from PIL import Image, ImageDraw

    image = Image.fromarray(background)
    draw = ImageDraw.Draw(image)
    boxes = []
    for text, origin, size, colour, bold in texts:
        font = _font(size, bold)
        draw.text(origin, text, font=font, fill=colour)
        boxes.append(tuple(int(v) for v in draw.textbbox(origin, text, font=font)))
    return Page(name, np.asarray(image).copy(), background, boxes)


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


PAGES: Dict[str, Callable[[], Page]] = {
    "flat": flat_page,
    "gradient": gradient_page,
    "photo": photo_page,
    "thin-light": thin_light_page,
    "bar": bar_page,
    "cards": cards_page,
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
    from vornelda_ocr.erasure import erase_standard, text_boxes, text_mask

    mask = text_mask(rgb.shape[0], rgb.shape[1], [line.polygon for line in lines])
    return erase_standard(rgb, mask, text_boxes(lines))


# --- figures -----------------------------------------------------------------------------------

def _grown(box: Box, margin: int, width: int, height: int) -> Box:
    x0, y0, x1, y1 = box
    return max(0, x0 - margin), max(0, y0 - margin), min(width, x1 + margin), min(height, y1 + margin)


def _engine_boxes(lines: Sequence[Any]) -> List[Sequence[Tuple[float, float]]]:
    return [w.polygon for line in lines for w in (line.words or [])] + [
        line.polygon for line in lines if not line.words]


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

    # The boxes: the drawn text and whatever the engine took for text, word by word where it
    # says where the words are (a line box may span the gaps between columns).
    inside = np.zeros((height, width), dtype=bool)
    for box in page.text_boxes + [_polygon_box(polygon) for polygon in _engine_boxes(lines)]:
        x0, y0, x1, y1 = _grown(box, BOX_MARGIN, width, height)
        inside[y0:y1, x0:x1] = True
    found = np.zeros((height, width), dtype=bool)
    for box in found_boxes(page, lines):
        x0, y0, x1, y1 = _grown(box, BOX_MARGIN, width, height)
        found[y0:y1, x0:x1] = True

    text = (np.abs(given - ideal).max(axis=2) > TEXT_LEVEL) & found
    left = np.abs(out - ideal).max(axis=2) > RESIDUAL_LEVEL
    changed = (out != given).any(axis=2)
    return {
        "residual": float((text & left).sum() / max(1, text.sum())),
        "box_error": float(np.abs(out - ideal)[found].mean()) if found.any() else 0.0,
        "outside_changed": float((changed & ~inside).sum() / max(1, (~inside).sum())),
    }


def recognise(engine: Any, page: Page) -> List[Any]:
    return engine.recognise(page.with_text[:, :, ::-1].copy())
