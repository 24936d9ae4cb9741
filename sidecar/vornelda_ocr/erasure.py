"""Removes the recognised text from the page, leaving the background.

"standard" replaces the ink of the text inside each word box by the local
background (see ink_erasure); "precise" runs the LaMa inpainting model
(TorchScript, PyTorch) over the text mask, loaded on first use. The mask is the
line boxes dilated a little: anti-aliased glyph edges and the tails of letters
reach past the boxes that engines report, and would otherwise stay behind as a
faint outline of the text. It also bounds what the standard erasure may change.
"""

from __future__ import annotations

import os
import threading
from typing import Any, List, Optional, Sequence, Tuple

from .engine_loader import import_fresh

Point = Tuple[float, float]

STANDARD = "standard"
PRECISE = "precise"


class ErasureUnavailable(RuntimeError):
    """The requested erasure cannot run here; the text goes back to the caller."""


def text_mask(height: int, width: int, polygons: Sequence[Sequence[Point]]) -> Any:
    """A uint8 mask (255 = erase) of the text polygons, slightly dilated."""
    import cv2
    import numpy as np

    mask = np.zeros((height, width), dtype=np.uint8)
    if not polygons:
        return mask
    heights = []
    for polygon in polygons:
        pts = np.round(np.asarray(polygon, dtype=np.float64)).astype(np.int32)
        cv2.fillPoly(mask, [pts], 255)
        heights.append(float(pts[:, 1].max() - pts[:, 1].min()))
    heights.sort()
    typical = heights[len(heights) // 2]
    radius = int(min(8, max(2, round(0.12 * typical))))
    kernel = cv2.getStructuringElement(cv2.MORPH_ELLIPSE, (2 * radius + 1, 2 * radius + 1))
    return cv2.dilate(mask, kernel)


# Engines' word boxes need not hold all of a word's ink: RapidOCR places them from the
# recogniser's character columns, so one may start inside a word's first letter, stop short of
# its last or cut a word into slivers. Each word box therefore reaches this share of its line's
# height further along the line, neighbours on one line whose gap is below WORD_JOIN of the line
# height become one box, and nothing reaches past the line box by more than LINE_MARGIN of it.
# Gaps between columns or cards are far wider than a line is tall and stay out of every box.
WORD_REACH = 0.1
WORD_JOIN = 0.6
LINE_MARGIN = 0.1


def _extent(polygon: Sequence[Point]) -> Tuple[float, float, float, float]:
    xs = [p[0] for p in polygon]
    ys = [p[1] for p in polygon]
    return min(xs), min(ys), max(xs), max(ys)


def _line_height(polygon: Sequence[Point]) -> float:
    """The line's height across its own direction (a turned line's box is taller than that)."""
    if len(polygon) == 4:
        (x0, y0), (x1, y1), (x2, y2), (x3, y3) = polygon
        return 0.5 * (((x3 - x0) ** 2 + (y3 - y0) ** 2) ** 0.5 + ((x2 - x1) ** 2 + (y2 - y1) ** 2) ** 0.5)
    x0, y0, x1, y1 = _extent(polygon)
    return y1 - y0


def _rect_polygon(x0: float, y0: float, x1: float, y1: float) -> List[Point]:
    return [(x0, y0), (x1, y0), (x1, y1), (x0, y1)]


def _line_word_boxes(line: Any) -> List[List[Point]]:
    height = _line_height(line.polygon)
    lx0, ly0, lx1, ly1 = _extent(line.polygon)
    margin = LINE_MARGIN * height
    lx0, ly0, lx1, ly1 = lx0 - margin, ly0 - margin, lx1 + margin, ly1 + margin
    reach = WORD_REACH * height
    spans = sorted(_extent(word.polygon) for word in line.words)
    merged: List[List[float]] = []
    for x0, y0, x1, y1 in spans:
        x0, x1 = x0 - reach, x1 + reach
        if merged and x0 - merged[-1][2] < (WORD_JOIN - 2 * WORD_REACH) * height:
            last = merged[-1]
            last[1], last[2], last[3] = min(last[1], y0), max(last[2], x1), max(last[3], y1)
        else:
            merged.append([x0, y0, x1, y1])
    boxes = []
    for x0, y0, x1, y1 in merged:
        x0, y0, x1, y1 = max(x0, lx0), max(y0, ly0), min(x1, lx1), min(y1, ly1)
        if x1 > x0 and y1 > y0:
            boxes.append(_rect_polygon(x0, y0, x1, y1))
    return boxes


def line_boxes(line: Any) -> List[List[Point]]:
    """The boxes to erase of a line: its words where the engine gave them, else the line itself.

    A line box can span several columns or cards; the word boxes leave the gaps between them out.
    """
    return _line_word_boxes(line) if line.words else [list(line.polygon)]


def text_boxes(lines: Sequence[Any]) -> List[List[Point]]:
    """The boxes to erase of all lines."""
    return [box for line in lines for box in line_boxes(line)]


def erase_lines(rgb: Any, mask: Any, lines: Sequence[Any], inks: Sequence[Any]) -> Any:
    """Standard erasure of each line's boxes from the line's field and ink as read for its
    colours (ocr_page.line_inks), changed only inside mask."""
    from .ink_erasure import erase_with

    if not mask.any():
        return rgb.copy()
    return erase_with(rgb, [(box, text) for ink in inks for box, text in zip(ink.boxes, ink.inks)],
                      bound=mask)


def erase_standard(rgb: Any, mask: Any, boxes: Optional[Sequence[Sequence[Point]]] = None) -> Any:
    """The page with the text's ink replaced by its background, changed only inside mask.

    Without boxes, each connected part of the mask is one box.
    """
    import cv2

    from .ink_erasure import erase_ink

    if not mask.any():
        return rgb.copy()
    if boxes is None:
        count, _, stats, _ = cv2.connectedComponentsWithStats((mask > 0).astype("uint8"))
        boxes = [
            [(float(x), float(y)), (float(x + w), float(y)), (float(x + w), float(y + h)),
             (float(x), float(y + h))]
            for x, y, w, h, _ in stats[1:count]
        ]
    return erase_ink(rgb, boxes, bound=mask)


class LamaEraser:
    """big-lama.pt, loaded once on first use and shared by all requests."""

    def __init__(self, model_path: Optional[str]) -> None:
        self._model_path = model_path
        self._lock = threading.Lock()
        self._model: Any = None

    def _load(self) -> Any:
        if self._model is not None:
            return self._model
        path = self._model_path
        if not path or not os.path.isfile(path):
            raise ErasureUnavailable(
                "Precise erasure is not installed: the LaMa model was not found"
                + (f" at {path}" if path else "")
            )
        try:
            torch = import_fresh("torch")
        except ImportError:
            raise ErasureUnavailable(
                "Precise erasure is not installed: PyTorch is missing"
            ) from None
        try:
            model = torch.jit.load(path, map_location="cpu")
            model.eval()
        except Exception as e:  # noqa: BLE001 - a broken file is reported, not raised
            raise ErasureUnavailable(f"Precise erasure could not load the LaMa model: {e}") from e
        self._model = model
        return model

    def ensure_available(self) -> None:
        """Loads the model now, or raises ErasureUnavailable saying what is missing."""
        with self._lock:
            self._load()

    def erase(self, rgb: Any, mask: Any) -> Any:
        import numpy as np

        if not mask.any():
            return rgb.copy()
        # One inference at a time: the model is large and not made for
        # concurrent calls; requests come one page at a time anyway.
        with self._lock:
            model = self._load()
            height, width = rgb.shape[:2]
            # The network downsamples by 8; pad by mirroring so the border
            # looks like the page rather than a black frame.
            pad_h = (-height) % 8
            pad_w = (-width) % 8
            image = np.pad(rgb, ((0, pad_h), (0, pad_w), (0, 0)), mode="symmetric")
            holes = np.pad(mask, ((0, pad_h), (0, pad_w)), mode="symmetric")
            out = self._infer(model, image, holes > 0)
        out = np.array(out[:height, :width], dtype=np.uint8)
        # Only the holes change; the rest of the page stays exactly as given.
        keep = mask == 0
        out[keep] = rgb[keep]
        return out

    @staticmethod
    def _infer(model: Any, image: Any, holes: Any) -> Any:
        """RGB uint8 page and boolean holes in, inpainted RGB uint8 page out."""
        import numpy as np
        import torch

        image_t = torch.from_numpy(np.ascontiguousarray(image)).permute(2, 0, 1).unsqueeze(0).float() / 255.0
        mask_t = torch.from_numpy(holes.astype(np.float32)).unsqueeze(0).unsqueeze(0)
        with torch.inference_mode():
            result = model(image_t, mask_t)
        return result[0].permute(1, 2, 0).clamp(0, 1).mul(255).round().byte().cpu().numpy()
