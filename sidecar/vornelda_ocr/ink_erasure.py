"""Standard erasure: takes the ink of the text away and puts the field it was drawn on in its place.

Each text box (a word where the engine gives words, else a line) is handled on its own, from the
page as it was given, so boxes that overlap do not read each other's fills. text_ink finds the
field under the glyphs (the page, a panel, a bar, a gradient: exactly as it is, edges included)
and the glyphs' pixels:

- On a smooth field the ink, grown by a pixel or two for the anti-aliased rim, takes the field's
  own colour at each pixel, so flat, gradient and barred fields come back exactly and no colour
  from outside a field is painted into it.
- On a textured field (a picture) the ink is inpainted from the pixels around the strokes, so
  the picture keeps its structure.

Rules and borders running through a box are not text and stay. Nothing outside the boxes (grown
a little, and within the caller's bound) ever changes.
"""

from __future__ import annotations

from typing import Any, Optional, Sequence, Tuple

from .text_ink import Rect, TextInk, analyse, box_rect, grow

Point = Tuple[float, float]


def _disk(radius: int) -> Any:
    import cv2

    return cv2.getStructuringElement(cv2.MORPH_ELLIPSE, (2 * radius + 1, 2 * radius + 1))


def erase_ink(rgb: Any, polygons: Sequence[Sequence[Point]], bound: Optional[Any] = None) -> Any:
    """The page with the ink inside each polygon replaced by its field.

    bound, when given, is a mask (non-zero = may change) that no change leaves.
    """
    out = rgb.copy()
    for polygon in polygons:
        text = analyse(rgb, polygon)
        if text is not None:
            _erase(out, text, [text.box], bound)
    return out


def erase_with(rgb: Any, boxes: Sequence[Tuple[Sequence[Point], Optional[TextInk]]],
               bound: Optional[Any] = None) -> Any:
    """The page with the ink of each box, read beforehand (for the text's colours too),
    replaced by its field."""
    out = rgb.copy()
    for _, text in boxes:
        if text is not None:
            _erase(out, text, [text.box], bound)
    return out


def _erase(out: Any, text: TextInk, rects: Sequence[Rect], bound: Optional[Any]) -> None:
    import cv2
    import numpy as np

    if not text.ink.any():
        return
    height, width = out.shape[:2]
    wx0, wy0, wx1, wy1 = text.window
    region = np.zeros(text.ink.shape, dtype=bool)
    for rect in rects:
        box_height = rect[3] - rect[1]
        ix0, iy0, ix1, iy1 = grow(rect, int(min(8, max(2, round(0.12 * box_height)))), width, height)
        region[max(0, iy0 - wy0):max(0, iy1 - wy0), max(0, ix0 - wx0):max(0, ix1 - wx0)] = True
    if bound is not None:
        region &= bound[wy0:wy1, wx0:wx1] > 0
    ink = text.ink & region
    if not ink.any():
        return
    box_height = text.box[3] - text.box[1]
    ink = (cv2.dilate(ink.astype(np.uint8), _disk(1 if box_height < 28 else 2)) > 0)
    ink &= region & ~text.keep
    view = out[wy0:wy1, wx0:wx1]
    if text.textured:
        source = np.ascontiguousarray(view[:, :, ::-1])
        filled = cv2.inpaint(source, ink.astype(np.uint8) * 255, 3, cv2.INPAINT_TELEA)[:, :, ::-1]
        view[ink] = filled[ink]
    else:
        view[ink] = text.field[ink]
