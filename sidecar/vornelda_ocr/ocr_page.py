"""Builds the JSON page that /ocr answers from an engine's lines.

Boxes are whole pixels of the submitted image, clipped to it. Runs carry the
text of the line split at its words, and together they spell the line's
content exactly (the blanks between words stay with the word before them), so
a slide built from the runs reads the same as one built from the line.
"""

from __future__ import annotations

import math
import re
import unicodedata
from typing import Any, Dict, List, Optional, Sequence, Tuple

from .engines import Line, Word
from .text_colour import hex_colour, text_colour
from .text_ink import analyse, core_pixels, readable_on, within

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


def _run_colours(rgb: Any, words: Sequence[Word]) -> List[Optional[str]]:
    """Each word's ink colour, the same colour for neighbours whose ink is within SAME_COLOUR."""
    import numpy as np

    measured = []
    for word in words:
        text = analyse(rgb, word.polygon)
        if text is None:
            measured.append(None)
        elif text.ink_colour is None:
            measured.append((hex_colour(readable_on(text.field_colour)), None))
        else:
            measured.append((hex_colour(text.ink_colour), core_pixels(text, within(word.polygon, text))))
    out: List[Optional[str]] = [m[0] if m else None for m in measured]
    start = 0
    while start < len(measured):
        end = start + 1
        if measured[start] is not None and measured[start][1] is not None:
            group = [measured[start][1]]
            colour = np.median(group[0], axis=0)
            while (end < len(measured) and measured[end] is not None and measured[end][1] is not None
                   and float(np.abs(np.median(measured[end][1], axis=0) - colour).max()) <= SAME_COLOUR):
                group.append(measured[end][1])
                colour = np.median(np.concatenate(group), axis=0)
                end += 1
            for index in range(start, end):
                out[index] = hex_colour(colour)
        start = end
    return out


def build_page(rgb: Any, lines: Sequence[Line]) -> Dict[str, Any]:
    height, width = int(rgb.shape[0]), int(rgb.shape[1])
    out_lines: List[Dict[str, Any]] = []
    for line in lines:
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
        colour = text_colour(rgb, line.polygon)
        if colour is not None:
            entry["color"] = colour
        if line.words:
            words = [Word(plain_latin(w.text, mostly_latin), w.polygon) for w in line.words]
            pieces = split_into_runs(content, words)
            if pieces is not None:
                runs = []
                colours = _run_colours(rgb, [word for _, word in pieces])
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
