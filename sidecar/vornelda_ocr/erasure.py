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


def text_boxes(lines: Sequence[Any]) -> List[List[Point]]:
    """The boxes to erase: each line's words where the engine gave them, else the line itself.

    A line box can span several columns or cards; the word boxes leave the gaps between them out.
    """
    boxes: List[List[Point]] = []
    for line in lines:
        if line.words:
            boxes.extend(list(word.polygon) for word in line.words)
        else:
            boxes.append(list(line.polygon))
    return boxes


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
