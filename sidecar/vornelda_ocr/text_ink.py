"""Finds, around one line or word of text, the field its glyphs are drawn on and the glyphs' ink.

Slides draw text on fields: the page, a panel, a bar barely taller than the text, a gradient, a
picture. A ring around the box cannot tell which: on a tight bar the ring lies mostly on the
page. The glyphs themselves can, because strokes are thin and fields are not: a greyscale
closing (for ink darker than its field) or opening (for ink lighter) with a square a few stroke
widths wide takes every stroke away and leaves every field larger than the square exactly as it
was, with its edges where they were and its gradient intact (both operations give back any
monotonic surface unchanged). What the strokes leave behind is the field under them.

Which way the ink lies is read per channel from the middle of the box, where the glyphs are:
the pixels there split into two classes along their main colour axis, the larger class is the
field and the other the ink. Red ink on grey is lighter in one channel and darker in the others,
so each channel takes its own operation.

Thin structures that are not text (a rule under a line, a card's border) are long; whatever of
the ink runs further than a line is tall in one direction is left as it is. Grain of a picture
behind the text also stands off the smoothed field; a box whose surroundings do is textured,
and only what stands far off and is nearer the ink's colour counts as ink there.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Optional, Sequence, Tuple

Point = Tuple[float, float]
Rect = Tuple[int, int, int, int]  # x0, y0, x1, y1 (exclusive)

# How far a pixel must stand off a smooth field to be ink (0-255, worst channel); fainter
# anti-aliased rims are taken by growing the ink by a pixel or two.
SMOOTH_INK = 12.0
# On a smooth field a pixel is ink only where it also stands this share of the ink's own
# contrast off the field.
INK_SHARE = 0.2
# On a textured field (a picture) grain and detail must not count as ink.
TEXTURED_INK = 36.0
# A field whose pixels around the box stand this far off their smoothed self (median, 0-255) is
# textured; a flat field, a gradient or a bar's edge stays at 0.
TEXTURE_LEVEL = 3.0
# Ink and field closer than this (worst channel) is no ink at all.
NO_INK = 24.0


def box_rect(polygon: Sequence[Point], width: int, height: int) -> Optional[Rect]:
    xs = [p[0] for p in polygon]
    ys = [p[1] for p in polygon]
    x0, y0 = max(0, int(min(xs))), max(0, int(min(ys)))
    x1, y1 = min(width, int(max(xs) + 0.999)), min(height, int(max(ys) + 0.999))
    if x1 <= x0 or y1 <= y0:
        return None
    return x0, y0, x1, y1


def grow(rect: Rect, by: int, width: int, height: int) -> Rect:
    x0, y0, x1, y1 = rect
    return max(0, x0 - by), max(0, y0 - by), min(width, x1 + by), min(height, y1 + by)


@dataclass
class TextInk:
    """The field and the ink in a window around a box; arrays are the window's."""

    window: Rect
    box: Rect
    pixels: Any      # uint8 H x W x 3, the page's pixels
    field: Any       # uint8 H x W x 3, the field under the text
    ink: Any         # bool H x W, the glyphs' pixels (long rules left out)
    keep: Any        # bool H x W, long thin structures that are not text
    contrast: Any    # uint8 H x W, worst-channel distance of each pixel from the field
    textured: bool
    ink_colour: Optional[Any]   # float32 3, the glyphs' colour, None where no ink stands out
    field_colour: Any           # float32 3, the field's colour in the middle of the box


def _axis_split(values: Any) -> Optional[Tuple[Any, Any, float]]:
    """The main colour axis of `values` (mean, direction) and the split along it that best
    separates two classes (Otsu), or None when the values are one colour."""
    import numpy as np

    mean = values.mean(axis=0)
    centred = values - mean
    covariance = centred.T @ centred / max(1, len(values) - 1)
    eigenvalues, eigenvectors = np.linalg.eigh(covariance)
    if eigenvalues[-1] <= 1.0:
        return None
    axis = eigenvectors[:, -1]
    t = centred @ axis
    low, high = float(t.min()), float(t.max())
    if high - low < 1e-3:
        return None
    hist, edges = np.histogram(t, bins=64, range=(low, high))
    hist = hist.astype(np.float64)
    centres = (edges[:-1] + edges[1:]) / 2
    weight_low = np.cumsum(hist)
    weight_high = weight_low[-1] - weight_low
    sum_low = np.cumsum(hist * centres)
    mean_low = np.divide(sum_low, weight_low, out=np.zeros_like(sum_low), where=weight_low > 0)
    mean_high = np.divide(sum_low[-1] - sum_low, weight_high, out=np.zeros_like(sum_low),
                          where=weight_high > 0)
    between = weight_low * weight_high * (mean_low - mean_high) ** 2
    return mean, axis, float(edges[int(np.argmax(between[:-1])) + 1])


def _reach_outside(mask: Any, band: Rect, box: Rect) -> int:
    """How many pixels the connected parts of mask that cross the band have outside the box."""
    import cv2
    import numpy as np

    count, labels = cv2.connectedComponents(mask.astype(np.uint8), connectivity=8)
    if count <= 1:
        return 0
    x0, y0, x1, y1 = band
    crossing = np.zeros(count, dtype=bool)
    crossing[np.unique(labels[y0:y1, x0:x1])] = True
    crossing[0] = False
    x0, y0, x1, y1 = box
    per_part = np.bincount(labels.ravel(), minlength=count) - np.bincount(
        labels[y0:y1, x0:x1].ravel(), minlength=count)
    return int(per_part[crossing].sum())


def _rules(ink: Any, length: int, height: int, thickness: int) -> Any:
    """What of the ink runs at least `length` across or `height` down while staying thinner
    than `thickness`: rules and borders. A band of ink as thick as the text (the rows of a line
    whose glyphs merge, say in a compressed picture's ringing) is the text itself."""
    import cv2

    def rect(width: int, tall: int) -> Any:
        return cv2.getStructuringElement(cv2.MORPH_RECT, (width, tall))

    mask = ink.astype("uint8")
    across = cv2.morphologyEx(mask, cv2.MORPH_OPEN, rect(length, 1))
    across &= ~cv2.morphologyEx(across, cv2.MORPH_OPEN, rect(1, thickness))
    down = cv2.morphologyEx(mask, cv2.MORPH_OPEN, rect(1, height))
    down &= ~cv2.morphologyEx(down, cv2.MORPH_OPEN, rect(thickness, 1))
    return (across | down) > 0


# Shifts of the field under the ink smaller than this are left out.
SHIFT_LEVEL = 4


def _settled(patch: Any, field: Any, contrast: Any, taken: Any, strong: float, box_height: int) -> Any:
    """The field under the ink moved by how far the pixels around the ink stand off it.

    Where the field is exactly what the square leaves (flat, gradient, a bar and its edges) the
    pixels around the ink equal it and nothing moves. A compressed picture's ringing darkens or
    lightens the field next to strong strokes, and the square's minimum or maximum picks that
    up; the pixels around the ink tell by how much, so the strokes are not left as a shadow.
    Other glyphs in the window (strong pixels) and shifts of a few levels are left out."""
    import cv2
    import numpy as np

    grown = cv2.dilate(taken.astype(np.uint8), cv2.getStructuringElement(cv2.MORPH_RECT, (5, 5))) > 0
    around = (contrast <= strong) & ~grown
    # The shift is a weighted mean of the offsets around the ink, so it cannot reach the level
    # that counts where no pixel around does: a cleanly drawn page stops here.
    if not (contrast[around] >= SHIFT_LEVEL).any():
        return field
    weight = around.astype(np.float32)
    # Whole levels are exact in 16 bits, at a fraction of the float work on a title's window.
    offset = cv2.copyTo(np.subtract(patch, field, dtype=np.int16), around.astype(np.uint8))
    # Both sides of the mean are smooth at the blur's scale, so it is worked out on a copy
    # reduced to a third of the blur's width per pixel and brought back by linear
    # interpolation: at full size a title's blur was most of a page's colour work.
    sigma = max(1.0, 0.3 * box_height)
    step = max(1, int(sigma // 3))
    height, width = weight.shape
    if step > 1:
        reduced = (-(-width // step), -(-height // step))
        weight = cv2.resize(weight, reduced, interpolation=cv2.INTER_AREA)
        offset = cv2.resize(offset.astype(np.float32), reduced, interpolation=cv2.INTER_AREA)
    weight = cv2.GaussianBlur(weight, (0, 0), sigma / step)
    moved = cv2.GaussianBlur(offset.astype(np.float32, copy=False), (0, 0), sigma / step)
    shift = np.divide(moved, weight[:, :, None], out=np.zeros_like(moved), where=weight[:, :, None] > 1e-3)
    # Interpolation stays within the values it starts from.
    if not (np.abs(shift) >= SHIFT_LEVEL).any():
        return field
    if step > 1:
        shift = cv2.resize(shift, (width, height), interpolation=cv2.INTER_LINEAR)
    shift[np.abs(shift) < SHIFT_LEVEL] = 0
    return np.clip(np.round(field.astype(np.float32) + shift), 0, 255).astype(np.uint8)


def _touching(mask: Any, box: Rect, share: float) -> Any:
    """The connected parts of mask with more than `share` of their pixels in the box: a glyph
    the box cuts stays whole, a neighbour's glyph beside the box is not this box's ink."""
    import cv2
    import numpy as np

    count, labels = cv2.connectedComponents(mask.astype(np.uint8), connectivity=8)
    if count <= 1:
        return mask
    x0, y0, x1, y1 = box
    inside = np.bincount(labels[y0:y1, x0:x1].ravel(), minlength=count)
    whole = np.bincount(labels.ravel(), minlength=count)
    reached = inside > share * whole
    reached[0] = False
    return reached[labels]


def analyse(rgb: Any, polygon: Sequence[Point]) -> Optional[TextInk]:
    """The field and ink around the polygon's box, or None for a box outside the page."""
    import cv2
    import numpy as np

    height, width = rgb.shape[:2]
    box = box_rect(polygon, width, height)
    if box is None:
        return None
    x0, y0, x1, y1 = box
    box_height = y1 - y0
    # Wide enough to see the field's edges above and below a box that is taller or shorter
    # than its bar.
    window = grow(box, max(4, int(round(0.6 * box_height))), width, height)
    wx0, wy0, wx1, wy1 = window
    patch = np.ascontiguousarray(rgb[wy0:wy1, wx0:wx1])
    bx0, by0, bx1, by1 = x0 - wx0, y0 - wy0, x1 - wx0, y1 - wy0

    # The pixels of the middle half of the box's rows, where the glyphs' bodies are, split in
    # two along their main colour axis; every pixel of the window then takes a side.
    quarter = box_height // 4
    band = (bx0, by0 + quarter, bx1, max(by0 + quarter + 1, by1 - quarter))
    middle = patch[band[1]:band[3], band[0]:band[2]].reshape(-1, 3).astype(np.float32)
    split = _axis_split(middle) if len(middle) >= 4 else None
    if split is None:
        return _no_ink(window, box, patch, np.median(middle, axis=0))
    mean, axis, threshold = split
    along = cv2.transform(patch.astype(np.float32), axis.reshape(1, 3).astype(np.float32))
    upper = along >= threshold + float(mean @ axis)
    # The glyphs crossing the middle of the box end within it (give or take what a tight box
    # cuts off); the field between them goes on past the box, whatever the page, a bar or a
    # panel has beyond that.
    inner = (bx0, by0, bx1, by1)
    slack = max(1, int(round(0.15 * box_height)))
    loose = (max(0, bx0 - slack), max(0, by0 - slack), bx1 + slack, by1 + slack)
    upper_out, lower_out = _reach_outside(upper, band, loose), _reach_outside(~upper, band, loose)
    in_band = upper[band[1]:band[3], band[0]:band[2]].ravel()
    if upper_out == lower_out:
        # Nothing reaches out (a box as large as its window): the field is the larger side.
        upper_out, lower_out = int(in_band.sum()), int((~in_band).sum())
    field_in_band = in_band if upper_out > lower_out else ~in_band
    field_colour = np.median(middle[field_in_band], axis=0)
    if field_in_band.all():
        return _no_ink(window, box, patch, field_colour)
    ink_guess = np.median(middle[~field_in_band], axis=0)
    if float(np.abs(ink_guess - field_colour).max()) < NO_INK:
        return _no_ink(window, box, patch, field_colour)

    # A square about three bold strokes wide and well under the smallest bar a line sits on.
    side = max(5, int(round(0.5 * box_height)))
    square = cv2.getStructuringElement(cv2.MORPH_RECT, (side, side))
    darker = ink_guess < field_colour
    field = np.empty_like(patch)
    if darker.any():
        closed = cv2.morphologyEx(patch, cv2.MORPH_CLOSE, square)
        field[:, :, darker] = closed[:, :, darker]
    if not darker.all():
        opened = cv2.morphologyEx(patch, cv2.MORPH_OPEN, square)
        field[:, :, ~darker] = opened[:, :, ~darker]

    difference = cv2.absdiff(patch, field)
    contrast = cv2.max(cv2.max(difference[:, :, 0], difference[:, :, 1]), difference[:, :, 2])
    around = np.ones(contrast.shape, dtype=bool)
    around[by0:by1, bx0:bx1] = False
    # Textured where most of the surroundings stand off their smoothed self.
    textured = bool(around.any() and 2 * int((contrast[around] > TEXTURE_LEVEL).sum()) > int(around.sum()))

    if textured:
        pixels = patch.astype(np.float32)
        ink = contrast > TEXTURED_INK
        # Detail of the picture stands off the smoothed field too; the glyphs are what is
        # nearer the ink's colour than the field's.
        ink &= np.abs(pixels - ink_guess).sum(axis=2) < difference.sum(axis=2, dtype=np.float32)
        # A shape of the picture that the box merely crosses goes on outside it: filled in from
        # around the box, the picture already shows it there, while text is not foreseen.
        holes = np.zeros(contrast.shape, dtype=np.uint8)
        holes[by0:by1, bx0:bx1] = 255
        foreseen = cv2.inpaint(np.ascontiguousarray(patch[:, :, ::-1]), holes, 3, cv2.INPAINT_TELEA)
        ink &= cv2.absdiff(patch, np.ascontiguousarray(foreseen[:, :, ::-1])).max(axis=2) > TEXTURED_INK
    else:
        # Ink stands off by a share of its own contrast: a compressed picture's ringing darkens
        # or lightens the field next to strong strokes by a few tens of levels, which is not ink
        # (and, taken for ink, would merge a line's glyphs into one band).
        strong = max(SMOOTH_INK, INK_SHARE * float(np.abs(ink_guess - field_colour).max()))
        ink = contrast > strong
    keep = _rules(ink, max(8, 2 * box_height), max(8, int(round(1.3 * box_height))),
                  max(3, int(round(0.3 * box_height))))
    ink &= ~keep
    # On a picture, a shape that lies mostly outside the box is the picture's.
    ink = _touching(ink, inner, 0.5 if textured else 0.0)
    if not textured:
        field = _settled(patch, field, contrast, ink | keep, strong, box_height)
    text = TextInk(window, box, patch, field, ink, keep, contrast, textured, None, field_colour)
    text.ink_colour = core_colour(text, polygon)
    return text


def _no_ink(window: Rect, box: Rect, patch: Any, field_colour: Any) -> TextInk:
    import numpy as np

    shape = patch.shape[:2]
    nothing = np.zeros(shape, dtype=bool)
    return TextInk(window, box, patch, patch, nothing, nothing, np.zeros(shape, np.uint8),
                   False, None, field_colour)


# The cores: ink pixels within this share of the contrast that the most contrasting ink pixels
# (CORE_PERCENTILE) reach. Soft or thin strokes never reach the ink's colour at their rims, and
# in small text hardly anywhere but in a few centre pixels.
CORE_SHARE = 0.9
CORE_PERCENTILE = 99


def core_pixels(text: TextInk, polygon: Sequence[Point]) -> Optional[Any]:
    """The pixels of the strokes' cores among the ink pixels inside the polygon: those standing
    farthest off the field, free of the anti-aliased blend with it (None where there is no ink).
    Only the polygon counts: a turned line's box also holds a corner of the lines above and
    below, whose ink is not this line's colour."""
    import cv2
    import numpy as np

    wx0, wy0 = text.window[:2]
    rows, columns = text.ink.shape
    xs = [p[0] - wx0 for p in polygon]
    ys = [p[1] - wy0 for p in polygon]
    x0, y0 = max(0, int(min(xs))), max(0, int(min(ys)))
    x1, y1 = min(columns, int(max(xs) + 0.999)), min(rows, int(max(ys) + 0.999))
    if x1 <= x0 or y1 <= y0:
        return None
    selected = text.ink[y0:y1, x0:x1]
    upright = len(polygon) == 4 and len({round(x) for x in xs}) <= 2 and len({round(y) for y in ys}) <= 2
    if not upright:
        inside = np.zeros(selected.shape, dtype=np.uint8)
        points = np.round(np.column_stack([xs, ys]) - (x0, y0)).astype(np.int32)
        cv2.fillPoly(inside, [points], 1)
        selected = selected & (inside > 0)
    if not selected.any():
        return None
    contrast = text.contrast[y0:y1, x0:x1][selected]
    cores = contrast >= CORE_SHARE * _percentile(contrast, CORE_PERCENTILE)
    return text.pixels[y0:y1, x0:x1][selected][cores]


def _percentile(values: Any, percent: float) -> float:
    """numpy's percentile (linear between the two nearest ranks), from a partial sort of the two
    ranks alone: called for every run of a page, the general function's overhead added up."""
    import numpy as np

    position = (len(values) - 1) * percent / 100.0
    low = int(position)
    high = min(low + 1, len(values) - 1)
    ranked = np.partition(values, [low, high])
    below, above = float(ranked[low]), float(ranked[high])
    return below + (above - below) * (position - low)


def core_colour(text: TextInk, polygon: Sequence[Point]) -> Optional[Any]:
    import numpy as np

    cores = core_pixels(text, polygon)
    return None if cores is None else np.median(cores, axis=0)


def readable_on(field_colour: Any) -> Tuple[int, int, int]:
    """A colour that stays readable on a field where no ink stands out."""
    luminance = 0.299 * field_colour[0] + 0.587 * field_colour[1] + 0.114 * field_colour[2]
    return (0, 0, 0) if luminance >= 128 else (255, 255, 255)
