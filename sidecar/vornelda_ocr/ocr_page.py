"""Builds the JSON page that /ocr answers from an engine's lines.

Boxes are whole pixels of the submitted image, clipped to it. Runs carry the
text of the line split at its words, and together they spell the line's
content exactly (the blanks between words stay with the word before them), so
a slide built from the runs reads the same as one built from the line.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
import re
import unicodedata
from typing import Any, Dict, List, Optional, Sequence, Tuple

from .engines import Line, Word
from .text_colour import hex_colour
from .text_ink import TextInk, analyse, core_pixels, readable_on

Point = Tuple[float, float]


def bounding_box(polygon: Sequence[Point], width: int, height: int) -> Dict[str, int]:
    xs = [min(max(p[0], 0.0), float(width)) for p in polygon]
    ys = [min(max(p[1], 0.0), float(height)) for p in polygon]
    x = int(math.floor(min(xs)))
    y = int(math.floor(min(ys)))
    return {
        "x": x,
        "y": y,
        "width": int(math.ceil(max(xs))) - x,
        "height": int(math.ceil(max(ys))) - y,
    }


def bounding_polygon(polygon: Sequence[Point], width: int, height: int) -> List[List[float]]:
    return [
        [round(min(max(p[0], 0.0), float(width)), 1), round(min(max(p[1], 0.0), float(height)), 1)]
        for p in polygon
    ]


def split_into_runs(content: str, words: Sequence[Word]) -> Optional[List[Tuple[str, Word]]]:
    """Pairs each word with its slice of content, or None when they disagree."""
    starts: List[int] = []
    position = 0
    for word in words:
        token = word.text.strip()
        if not token:
            return None
        found = content.find(token, position)
        if found < 0:
            return None
        starts.append(found)
        position = found + len(token)
    if not starts:
        return None
    starts[0] = 0
    ends = starts[1:] + [len(content)]
    return [(content[s:e], w) for s, e, w in zip(starts, ends, words)]


# Engines trained on CJK text read some Latin characters as their compatibility forms: "＆" for
# "&", "ﬁ" for "fi". In a line that is mostly Latin those become the plain characters; in CJK
# text, full-width forms are what the writer used and stay as read.
_COMPATIBILITY = re.compile("[\uFF01-\uFF5E\uFB00-\uFB06\u3000]+")
_CJK = re.compile("[\u2E80-\u9FFF\uAC00-\uD7AF\uF900-\uFAFF\uFF65-\uFFDC\U00020000-\U0002FFFF]")
_LATIN = re.compile("[A-Za-z\u00C0-\u024F]")


def plain_latin(text: str, mostly_latin: bool) -> str:
    if not mostly_latin:
        return text
    return _COMPATIBILITY.sub(lambda m: unicodedata.normalize("NFKC", m.group(0)), text)


def is_mostly_latin(text: str) -> bool:
    latin = len(_LATIN.findall(_COMPATIBILITY.sub(lambda m: unicodedata.normalize("NFKC", m.group(0)), text)))
    return latin > len(_CJK.findall(text))


# Runs whose colours lie this close (0-255, worst channel) are one colour read slightly apart:
# anti-aliasing and small words move a measured colour more than a designer changes it.
SAME_COLOUR = 48


@dataclass
class LineInk:
    """The field and ink of a line, read once per box its erasure works on (its words, joined
    where they nearly touch, or the line itself) and shared by its colours and its erasure."""

    boxes: List[List[Point]]
    inks: List[Optional[TextInk]]

    def for_polygon(self, polygon: Sequence[Point]) -> Optional[TextInk]:
        """The ink of the box holding the polygon's centre (the nearest box otherwise)."""
        cx = sum(p[0] for p in polygon) / len(polygon)
        best, distance = None, float("inf")
        for box, ink in zip(self.boxes, self.inks):
            x0, x1 = min(p[0] for p in box), max(p[0] for p in box)
            gap = 0.0 if x0 <= cx <= x1 else min(abs(cx - x0), abs(cx - x1))
            if ink is not None and gap < distance:
                best, distance = ink, gap
        return best


def line_inks(rgb: Any, lines: Sequence[Line]) -> List[LineInk]:
    """The field and ink of every line, read once for its colours and its erasure."""
    from .erasure import line_boxes

    out = []
    for line in lines:
        boxes = line_boxes(line)
        out.append(LineInk(boxes, [analyse(rgb, box) for box in boxes]))
    return out


def _cores(ink: LineInk, polygon: Sequence[Point]) -> Optional[Any]:
    text = ink.for_polygon(polygon)
    return None if text is None else core_pixels(text, polygon)


def _run_colours(ink: LineInk, words: Sequence[Word]) -> List[Optional[str]]:
    """Each word's ink colour, the same colour for neighbours whose ink is within SAME_COLOUR;
    None for a word with no ink of its own."""
    import numpy as np

    cores = [_cores(ink, word.polygon) for word in words]
    out: List[Optional[str]] = [None] * len(words)
    start = 0
    while start < len(words):
        end = start + 1
        if cores[start] is not None:
            group = [cores[start]]
            colour = np.median(group[0], axis=0)
            while (end < len(words) and cores[end] is not None
                   and float(np.abs(np.median(cores[end], axis=0) - colour).max()) <= SAME_COLOUR):
                group.append(cores[end])
                colour = np.median(np.concatenate(group), axis=0)
                end += 1
            for index in range(start, end):
                out[index] = hex_colour(colour)
        start = end
    return out


def _line_colour(ink: LineInk, line: Line) -> Optional[str]:
    import numpy as np

    if not any(text is not None for text in ink.inks):
        return None
    cores = [c for c in (_cores(ink, word.polygon) for word in line.words or []) if c is not None]
    if not line.words:
        text = ink.inks[0]
        core = text.ink_colour if text is not None else None
        if core is not None:
            return hex_colour(core)
    elif cores:
        return hex_colour(np.median(np.concatenate(cores), axis=0))
    field = next(text for text in ink.inks if text is not None).field_colour
    return hex_colour(readable_on(field))


def build_page(rgb: Any, lines: Sequence[Line], inks: Optional[Sequence[LineInk]] = None) -> Dict[str, Any]:
    height, width = int(rgb.shape[0]), int(rgb.shape[1])
    if inks is None:
        inks = line_inks(rgb, lines)
    out_lines: List[Dict[str, Any]] = []
    for line, ink in zip(lines, inks):
        mostly_latin = is_mostly_latin(line.text)
        content = plain_latin(line.text, mostly_latin)
        if not content.strip():
            continue
        entry: Dict[str, Any] = {
            "content": content,
            "confidence": round(max(0.0, min(1.0, float(line.confidence))), 4),
            "boundingBox": bounding_box(line.polygon, width, height),
            "boundingPolygon": bounding_polygon(line.polygon, width, height),
        }
        colour = _line_colour(ink, line)
        if colour is not None:
            entry["color"] = colour
        if line.words:
            words = [Word(plain_latin(w.text, mostly_latin), w.polygon) for w in line.words]
            pieces = split_into_runs(content, words)
            if pieces is not None:
                runs = []
                colours = _run_colours(ink, [word for _, word in pieces])
                for (text, word), run_colour in zip(pieces, colours):
                    run: Dict[str, Any] = {"text": text}
                    if run_colour is not None:
                        run["color"] = run_colour
                    elif colour is not None:
                        run["color"] = colour
                    run["boundingBox"] = bounding_box(word.polygon, width, height)
                    run["boundingPolygon"] = bounding_polygon(word.polygon, width, height)
                    runs.append(run)
                entry["runs"] = runs
        out_lines.append(entry)
    return {"width": width, "height": height, "lines": out_lines}
