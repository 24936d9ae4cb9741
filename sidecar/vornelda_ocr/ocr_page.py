"""Builds the JSON page that /ocr answers from an engine's lines.

Boxes are whole pixels of the submitted image, clipped to it. Runs carry the
text of the line split at its words, and together they spell the line's
content exactly (the blanks between words stay with the word before them), so
a slide built from the runs reads the same as one built from the line.
"""

from __future__ import annotations

import math
from typing import Any, Dict, List, Optional, Sequence, Tuple

from .engines import Line, Word
from .text_colour import text_colour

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


def build_page(rgb: Any, lines: Sequence[Line]) -> Dict[str, Any]:
    height, width = int(rgb.shape[0]), int(rgb.shape[1])
    out_lines: List[Dict[str, Any]] = []
    for line in lines:
        content = line.text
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
            pieces = split_into_runs(content, line.words)
            if pieces is not None:
                runs = []
                for text, word in pieces:
                    run: Dict[str, Any] = {"text": text}
                    run_colour = text_colour(rgb, word.polygon)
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
