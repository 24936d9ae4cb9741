"""Turns the submitted base64 text into a page image, and a page back into PNG.

Everything here treats the input as untrusted: the text must be base64, the
bytes must be a PNG, JPEG, WebP or BMP image (only those readers of Pillow are
loaded), and its pixel count is checked from the header before any pixel is
decoded, so a small file that claims to be enormous cannot exhaust memory.
"""

from __future__ import annotations

import base64
import binascii
import io
from typing import Any, Optional

# 80 million pixels: a 10,000 x 8,000 scan still passes; anything larger is
# far beyond a slide and would take gigabytes once decoded and processed.
MAX_PIXELS = 80_000_000

# The page formats the application accepts. Pillow reads dozens more, some of
# them through outside programs (PostScript goes to Ghostscript, which an
# endless-loop file keeps busy for ever), so a page only ever reaches one of
# these four readers, chosen by the file's own signature, whatever its name.
ACCEPTED_FORMATS = ("PNG", "JPEG", "WEBP", "BMP")
NOT_ACCEPTED = "The image could not be decoded: only PNG, JPEG, WebP and BMP images are accepted"


def sniff_format(data: bytes) -> Optional[str]:
    if data.startswith(b"\x89PNG\r\n\x1a\n"):
        return "PNG"
    if data.startswith(b"\xff\xd8\xff"):
        return "JPEG"
    if len(data) >= 12 and data[:4] == b"RIFF" and data[8:12] == b"WEBP":
        return "WEBP"
    if data.startswith(b"BM"):
        return "BMP"
    return None


def page_reader() -> Any:
    """Pillow with the readers of the accepted formats loaded, and no other."""
    from PIL import BmpImagePlugin, Image, JpegImagePlugin, PngImagePlugin  # noqa: F401

    try:
        from PIL import WebPImagePlugin  # noqa: F401
    except ImportError:
        pass  # a Pillow built without WebP refuses WebP pages as undecodable
    # Pillow imports every reader it has the first time a file fails to open
    # with those already loaded; marked as initialised, it keeps to these.
    if getattr(Image, "_initialized", 2) < 2:
        Image._initialized = 2
    return Image


class BadImage(ValueError):
    """The request's image cannot be used; the text goes back to the caller."""

    def __init__(self, status: int, message: str) -> None:
        super().__init__(message)
        self.status = status
        self.message = message


def decode_base64(text: str) -> bytes:
    if not text:
        raise BadImage(400, "The image is empty")
    try:
        raw = text.encode("ascii")
    except UnicodeEncodeError:
        raise BadImage(400, "The image is not valid base64") from None
    raw = raw.translate(None, b" \t\r\n")
    try:
        data = base64.b64decode(raw, validate=True)
    except (binascii.Error, ValueError):
        raise BadImage(400, "The image is not valid base64") from None
    if not data:
        raise BadImage(400, "The image is empty")
    return data


def decode_page(data: bytes, max_pixels: int = MAX_PIXELS) -> Any:
    """Answers the page as an RGB uint8 array (H x W x 3)."""
    import numpy as np
    from PIL import ImageOps

    kind = sniff_format(data)
    if kind is None:
        raise BadImage(400, NOT_ACCEPTED)
    Image = page_reader()
    # Our own limit below is the one that counts; Pillow's warning threshold
    # would only add noise.
    Image.MAX_IMAGE_PIXELS = None
    try:
        img = Image.open(io.BytesIO(data), formats=(kind,))
        width, height = img.size
    except Exception:  # noqa: BLE001 - any reader failure means "not an image"
        raise BadImage(400, "The image could not be decoded") from None
    if width <= 0 or height <= 0:
        raise BadImage(400, "The image could not be decoded")
    if width * height > max_pixels:
        raise BadImage(
            413, f"The image is too large: {width} x {height} pixels (at most {max_pixels} pixels)"
        )
    try:
        img.load()
        # Photos carry their rotation as a tag; the page is what the user sees.
        img = ImageOps.exif_transpose(img)
        if img.mode in ("RGBA", "LA", "PA") or (img.mode == "P" and "transparency" in img.info):
            rgba = img.convert("RGBA")
            # Slides are shown on white, so transparency becomes white.
            page = Image.new("RGB", rgba.size, (255, 255, 255))
            page.paste(rgba, mask=rgba.getchannel("A"))
            img = page
        else:
            img = img.convert("RGB")
        array = np.asarray(img, dtype=np.uint8)
    except BadImage:
        raise
    except Exception:  # noqa: BLE001
        raise BadImage(400, "The image could not be decoded") from None
    return np.ascontiguousarray(array)


def png_data_url(rgb: Any) -> str:
    import cv2

    options = [cv2.IMWRITE_PNG_COMPRESSION, 3]
    if hasattr(cv2, "IMWRITE_PNG_FILTER"):
        # One filter for every row, and runs instead of a search for repeats: letting the encoder
        # try all five filters per row took two thirds of its time on a slide, and the search
        # took most of the rest on a photograph, whose file also comes out smaller this way.
        # (Older OpenCV builds lack the flags and keep the defaults.)
        options += [cv2.IMWRITE_PNG_FILTER, cv2.IMWRITE_PNG_FILTER_UP,
                    cv2.IMWRITE_PNG_STRATEGY, cv2.IMWRITE_PNG_STRATEGY_RLE]
    ok, encoded = cv2.imencode(".png", rgb[:, :, ::-1], options)
    if not ok:
        raise RuntimeError("PNG encoding failed")
    return "data:image/png;base64," + base64.b64encode(encoded.tobytes()).decode("ascii")
