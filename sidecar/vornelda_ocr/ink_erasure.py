"""Standard erasure: takes the ink of the text away and puts the local background in its place.

Each text box (a word where the engine gives words, else a line) is handled on its own. The
background around it is read from a ring just outside the box, away from every other box:

- When a smooth surface (flat colour or a gradient) fits the ring closely, that surface is the
  background. The ink is every pixel of the box that stands off it, and is filled from the surface
  itself, so flat and gradient backgrounds come back exactly flat.
- When no plane fits but every row of the ring is one colour on both sides of the box (a bar whose
  edge the ring crosses, a band the text sits on), that colour per row is the background, used
  the same way.
- Otherwise (a photo, or a rule that ends beside the text) a rough background is the box
  inpainted whole from its ring. The ink is what stands off that rough background and is nearer
  the text's own colour than to it; only the ink is then inpainted, from the pixels around the
  strokes, so the photo keeps its structure and edges stay where they are.

Either way the ink mask grows by a pixel or two for the anti-aliased rim of the glyphs, and
nothing outside the boxes (grown a little, and within the caller's bound) ever changes.
"""

from __future__ import annotations

from typing import Any, List, Optional, Sequence, Tuple

from .text_colour import text_colour

Point = Tuple[float, float]
Rect = Tuple[int, int, int, int]  # x0, y0, x1, y1 (exclusive)

# A ring that a plane fits this closely (95th percentile of the worst channel, 0-255) is a smooth
# background; photo grain and any drawn edge stay well above it.
SMOOTH_FIT = 6.0
# How far a pixel must stand off a smooth background to be ink; anti-aliased rims below this are
# caught by growing the mask.
SMOOTH_INK = 12.0
# The same for a textured background, where grain and small detail must not count as ink.
TEXTURED_INK = 36.0


def _rect(polygon: Sequence[Point], width: int, height: int) -> Optional[Rect]:
    xs = [p[0] for p in polygon]
    ys = [p[1] for p in polygon]
    x0, y0 = max(0, int(min(xs))), max(0, int(min(ys)))
    x1, y1 = min(width, int(max(xs) + 0.999)), min(height, int(max(ys) + 0.999))
    if x1 <= x0 or y1 <= y0:
        return None
    return x0, y0, x1, y1


def _hex_rgb(colour: str) -> Tuple[int, int, int]:
    return int(colour[1:3], 16), int(colour[3:5], 16), int(colour[5:7], 16)


def _grow(rect: Rect, by: int, width: int, height: int) -> Rect:
    x0, y0, x1, y1 = rect
    return max(0, x0 - by), max(0, y0 - by), min(width, x1 + by), min(height, y1 + by)


def _disk(radius: int) -> Any:
    import cv2

    return cv2.getStructuringElement(cv2.MORPH_ELLIPSE, (2 * radius + 1, 2 * radius + 1))


def _fit_plane(ys: Any, xs: Any, values: Any) -> Tuple[Any, float]:
    """Least-squares a + b*x + c*y per channel; returns the coefficients and the fit's spread."""
    import numpy as np

    design = np.column_stack([np.ones(len(xs)), xs, ys])
    coefficients, *_ = np.linalg.lstsq(design, values, rcond=None)
    residual = np.abs(design @ coefficients - values).max(axis=1)
    return coefficients, float(np.percentile(residual, 95))


def _row_background(patch: Any, ring: Any, top: int, bottom: int) -> Optional[Any]:
    """One colour per row of the window when the ring's pixels of every row of the box agree
    closely on it, else None (a photo, or a rule that ends beside the text)."""
    import numpy as np

    rows = np.zeros((patch.shape[0], patch.shape[2]), dtype=np.float32)
    known = np.zeros(patch.shape[0], dtype=bool)
    for y in range(patch.shape[0]):
        values = patch[y][ring[y]]
        if len(values) < 4:
            if top <= y < bottom:
                return None
            continue
        rows[y] = np.median(values, axis=0)
        # Every row must agree on its own: a rule that stops beside the text disagrees only in
        # its few rows, which a share over the whole ring would let through.
        if float(np.percentile(np.abs(values - rows[y]).max(axis=1), 90)) > SMOOTH_FIT:
            return None
        known[y] = True
    if not known.any():
        return None
    # Rows of the ring with too few clear pixels take their nearest neighbour's colour.
    if not known.all():
        index = np.arange(patch.shape[0])
        nearest = np.searchsorted(index[known], index).clip(0, known.sum() - 1)
        rows = rows[known][nearest]
    return rows


def erase_ink(rgb: Any, polygons: Sequence[Sequence[Point]], bound: Optional[Any] = None) -> Any:
    """The page with the ink inside each polygon replaced by its background.

    bound, when given, is a mask (non-zero = may change) that no change leaves.
    """
    import cv2
    import numpy as np

    height, width = rgb.shape[:2]
    out = rgb.copy()
    kept = [p for p in polygons if _rect(p, width, height) is not None]
    rects = [_rect(p, width, height) for p in kept]
    if not rects:
        return out

    # Every box's own area plus its margin: rings read the background outside all of them.
    grows = [int(min(8, max(2, round(0.12 * (r[3] - r[1]))))) for r in rects]
    text_area = np.zeros((height, width), dtype=bool)
    for rect, grow in zip(rects, grows):
        x0, y0, x1, y1 = _grow(rect, grow, width, height)
        text_area[y0:y1, x0:x1] = True

    for polygon, rect, grow in zip(kept, rects, grows):
        box_height = rect[3] - rect[1]
        inner = _grow(rect, grow, width, height)
        ring_width = max(4, int(round(0.3 * box_height)))
        # The window read around the box: the box and its ring.
        wx0, wy0, wx1, wy1 = _grow(inner, ring_width, width, height)
        patch = rgb[wy0:wy1, wx0:wx1].astype(np.float32)

        region = np.zeros((wy1 - wy0, wx1 - wx0), dtype=bool)
        region[inner[1] - wy0:inner[3] - wy0, inner[0] - wx0:inner[2] - wx0] = True
        if bound is not None:
            region &= bound[wy0:wy1, wx0:wx1] > 0
        if not region.any():
            continue

        ring = np.ones_like(region)
        ring[inner[1] - wy0:inner[3] - wy0, inner[0] - wx0:inner[2] - wx0] = False
        clear_ring = ring & ~text_area[wy0:wy1, wx0:wx1]
        if clear_ring.sum() >= 24:
            ring = clear_ring
        ring_ys, ring_xs = np.nonzero(ring)

        grow_ink = _disk(1 if box_height < 28 else 2)
        smooth = False
        if len(ring_ys) >= 12:
            scale = float(max(patch.shape[:2]))
            coefficients, spread = _fit_plane(ring_ys / scale, ring_xs / scale, patch[ring_ys, ring_xs])
            smooth = spread <= SMOOTH_FIT
        surface = None
        if smooth:
            ys, xs = np.mgrid[0:patch.shape[0], 0:patch.shape[1]]
            design = np.stack([np.ones_like(xs), xs / scale, ys / scale], axis=-1).astype(np.float32)
            surface = design @ coefficients.astype(np.float32)
        else:
            # A bar or band across the text (its edge running through the ring above or below
            # the box) is no plane, but each row of it is one colour: the ring's pixels of that
            # row, left and right of the box, give it.
            rows = _row_background(patch, ring, inner[1] - wy0, inner[3] - wy0)
            if rows is not None:
                surface = np.broadcast_to(rows[:, None, :], patch.shape)
        if surface is not None:
            distance = np.abs(patch - surface).max(axis=2)
            ink = (distance > SMOOTH_INK) & region
            if not ink.any():
                continue
            ink = (cv2.dilate(ink.astype(np.uint8), grow_ink) > 0) & region
            fill = np.clip(np.round(surface), 0, 255).astype(np.uint8)
            view = out[wy0:wy1, wx0:wx1]
            view[ink] = fill[ink]
            continue

        # The background as the surroundings alone suggest it: the box filled in from its ring.
        # Bold text can cover most of any window inside its box, so the box's own pixels cannot
        # tell it; this reference only has to be near enough to tell ink from photo.
        source = np.ascontiguousarray(rgb[wy0:wy1, wx0:wx1][:, :, ::-1])
        holes = np.zeros(region.shape, dtype=np.uint8)
        holes[inner[1] - wy0:inner[3] - wy0, inner[0] - wx0:inner[2] - wx0] = 255
        background = cv2.inpaint(source, holes, 3, cv2.INPAINT_TELEA)[:, :, ::-1].astype(np.float32)
        distance = np.abs(patch - background).max(axis=2)
        candidates = (distance > TEXTURED_INK) & region
        if not candidates.any():
            continue
        # Of what stands off the reference, only what is nearer the text's colour than the
        # background is ink: detail of the photo, or a rule the reference smeared, is not.
        colour = np.array(_hex_rgb(text_colour(rgb, polygon)), dtype=np.float32)
        nearer_text = (np.abs(patch - colour).sum(axis=2) < np.abs(patch - background).sum(axis=2))
        ink = candidates & nearer_text
        if not ink.any():
            continue
        ink = (cv2.dilate(ink.astype(np.uint8), grow_ink) > 0) & region
        source = np.ascontiguousarray(out[wy0:wy1, wx0:wx1][:, :, ::-1])
        filled = cv2.inpaint(source, ink.astype(np.uint8) * 255, 3, cv2.INPAINT_TELEA)[:, :, ::-1]
        view = out[wy0:wy1, wx0:wx1]
        view[ink] = filled[ink]
    return out
