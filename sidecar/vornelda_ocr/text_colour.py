"""Measures the colour of the text inside a box: the ink, not the paper.

The background is read from a ring just outside the box (text boxes from some
engines hug the glyphs, so the box's own edge may be ink). Inside the box the
pixels far from that background are the ink; of those, the ones farthest away
are the solid cores of the strokes, free of the anti-aliased blend with the
background, and their median is the text's colour.
"""

from __future__ import annotations

from typing import Any, Optional, Sequence, Tuple

Point = Tuple[float, float]


def hex_colour(rgb: Sequence[float]) -> str:
    r, g, b = (max(0, min(255, int(round(float(c))))) for c in rgb[:3])
    return f"#{r:02X}{g:02X}{b:02X}"


def _box(polygon: Sequence[Point], width: int, height: int) -> Optional[Tuple[int, int, int, int]]:
    xs = [p[0] for p in polygon]
    ys = [p[1] for p in polygon]
    x0 = max(0, int(min(xs)))
    y0 = max(0, int(min(ys)))
    x1 = min(width, int(max(xs) + 0.999))
    y1 = min(height, int(max(ys) + 0.999))
    if x1 <= x0 or y1 <= y0:
        return None
    return x0, y0, x1, y1


def text_colour(rgb: Any, polygon: Sequence[Point]) -> Optional[str]:
    """The text colour in the polygon as "#RRGGBB", or None for an empty box."""
    import numpy as np

    height, width = rgb.shape[:2]
    box = _box(polygon, width, height)
    if box is None:
        return None
    x0, y0, x1, y1 = box
    inner = rgb[y0:y1, x0:x1].reshape(-1, 3).astype(np.float32)

    # Ring around the box, a quarter of its height wide (at least 2 px).
    pad = max(2, int(round(0.25 * (y1 - y0))))
    ox0, oy0 = max(0, x0 - pad), max(0, y0 - pad)
    ox1, oy1 = min(width, x1 + pad), min(height, y1 + pad)
    outer = rgb[oy0:oy1, ox0:ox1]
    ring_mask = np.ones(outer.shape[:2], dtype=bool)
    ring_mask[y0 - oy0:y1 - oy0, x0 - ox0:x1 - ox0] = False
    ring = outer[ring_mask].reshape(-1, 3).astype(np.float32)
    if ring.shape[0] < 8:
        # The box fills the page: fall back on the box's own edge.
        block = rgb[y0:y1, x0:x1]
        edge = np.concatenate([block[0], block[-1], block[:, 0], block[:, -1]])
        ring = edge.reshape(-1, 3).astype(np.float32)
    background = np.median(ring, axis=0)

    distance = np.linalg.norm(inner - background, axis=1)
    far = float(distance.max(initial=0.0))
    if far < 24.0:
        # Nothing stands out: no ink to measure. Answer the colour that would
        # stay readable on this background rather than guess a hue.
        luminance = 0.299 * background[0] + 0.587 * background[1] + 0.114 * background[2]
        return "#000000" if luminance >= 128 else "#FFFFFF"

    ink = distance >= _otsu_threshold(distance, far)
    ink_distance = distance[ink]
    core = ink_distance >= np.percentile(ink_distance, 50)
    colour = np.median(inner[ink][core], axis=0)
    return hex_colour(colour)


def _otsu_threshold(values: Any, top: float) -> float:
    import numpy as np

    hist, edges = np.histogram(values, bins=64, range=(0.0, top))
    hist = hist.astype(np.float64)
    centres = (edges[:-1] + edges[1:]) / 2
    total = hist.sum()
    weight_low = np.cumsum(hist)
    weight_high = total - weight_low
    sum_low = np.cumsum(hist * centres)
    mean_low = np.divide(sum_low, weight_low, out=np.zeros_like(sum_low), where=weight_low > 0)
    mean_high = np.divide(
        sum_low[-1] - sum_low, weight_high, out=np.zeros_like(sum_low), where=weight_high > 0
    )
    between = weight_low * weight_high * (mean_low - mean_high) ** 2
    best = int(np.argmax(between[:-1])) if len(between) > 1 else 0
    # Never call pixels close to the background ink, however the split falls.
    return max(float(edges[best + 1]), 0.25 * top)
