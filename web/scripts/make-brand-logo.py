#!/usr/bin/python3
"""Draws the brand logo (600x600, 8-bit RGBA) into web/public.

The same image serves the light and the dark theme, so both files get identical bytes.
Run with Debian's python3-pil: /usr/bin/python3 web/scripts/make-brand-logo.py
"""
from pathlib import Path

from PIL import Image, ImageDraw

SIZE = 600
SCALE = 4  # drawn large, then reduced, for smooth edges
S = SIZE * SCALE


def px(value: float) -> int:
    return round(value * SCALE)


def main() -> None:
    public = Path(__file__).resolve().parent.parent / "public"
    canvas = Image.new("RGBA", (S, S), (0, 0, 0, 0))

    # Tile: an orange gradient from top-left to bottom-right.
    gradient = Image.new("RGBA", (S, S))
    top, bottom = (251, 146, 60), (234, 88, 12)
    gdraw = ImageDraw.Draw(gradient)
    for y in range(S):
        t = y / (S - 1)
        colour = tuple(round(a + (b - a) * t) for a, b in zip(top, bottom)) + (255,)
        gdraw.line([(0, y), (S, y)], fill=colour)
    mask = Image.new("L", (S, S), 0)
    ImageDraw.Draw(mask).rounded_rectangle([px(20), px(20), px(580), px(580)], radius=px(130), fill=255)
    canvas.paste(gradient, (0, 0), mask)

    draw = ImageDraw.Draw(canvas)
    white = (255, 255, 255, 255)
    soft = (255, 237, 213, 255)

    # A slide: a white card with a title bar and text lines.
    draw.rounded_rectangle([px(110), px(150), px(490), px(400)], radius=px(28), fill=white)
    draw.rounded_rectangle([px(145), px(185), px(355), px(215)], radius=px(15), fill=(234, 88, 12, 255))
    for i, width in enumerate((300, 250, 280)):
        y = 245 + i * 45
        draw.rounded_rectangle([px(145), px(y), px(145 + width), px(y + 22)], radius=px(11), fill=(253, 186, 116, 255))

    # The stand under the slide, read as a "V".
    draw.polygon([(px(215), px(430)), (px(265), px(430)), (px(300), px(505)), (px(335), px(430)),
                  (px(385), px(430)), (px(320), px(540)), (px(280), px(540))], fill=soft)

    logo = canvas.resize((SIZE, SIZE), Image.LANCZOS)
    data = public / "brand-logo.png"
    logo.save(data, format="PNG", optimize=True)
    (public / "brand-logo-dark.png").write_bytes(data.read_bytes())


if __name__ == "__main__":
    main()
