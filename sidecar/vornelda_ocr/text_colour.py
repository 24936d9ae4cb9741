"""Measures the colour of the text inside a box: the ink, not the field it is drawn on.

The field and the glyphs are told apart by text_ink; the colour is that of the strokes' cores,
the pixels standing farthest off the field. Where nothing stands out, the answer is the colour
that stays readable on the field rather than a guessed hue.
"""

from __future__ import annotations

from typing import Any, Optional, Sequence, Tuple

from .text_ink import analyse, readable_on

Point = Tuple[float, float]


def hex_colour(rgb: Sequence[float]) -> str:
    r, g, b = (max(0, min(255, int(round(float(c))))) for c in rgb[:3])
    return f"#{r:02X}{g:02X}{b:02X}"


def text_colour(rgb: Any, polygon: Sequence[Point]) -> Optional[str]:
    """The text colour in the polygon as "#RRGGBB", or None for an empty box."""
    text = analyse(rgb, polygon)
    if text is None:
        return None
    if text.ink_colour is None:
        return hex_colour(readable_on(text.field_colour))
    return hex_colour(text.ink_colour)
