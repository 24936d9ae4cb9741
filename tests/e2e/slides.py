"""Slide-like pictures with known text, made on the spot for the end-to-end tests."""

from __future__ import annotations

from pathlib import Path

from PIL import Image, ImageDraw, ImageFont

FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"

# Each slide: (background, [(text, colour, size, (x, y))]). Words are dictionary words so the
# test engine reads them reliably.
SLIDES = [
    ("#FFFFFF", [("Quarterly Report", "#1A1A1A", 72, (120, 120)),
                 ("Revenue grew strongly", "#C0392B", 44, (120, 320)),
                 ("Thank you", "#1F4E9A", 40, (120, 480))]),
    ("#F4F1E8", [("Market Overview", "#202020", 64, (140, 140)),
                 ("Customers like simple tools", "#2E7D32", 40, (140, 360))]),
    ("#1E2A38", [("Next Steps", "#FFFFFF", 68, (160, 150)),
                 ("Launch the product", "#FFD54F", 44, (160, 380))]),
]


def render_slide(index: int, size: tuple[int, int] = (1600, 900)) -> Image.Image:
    background, lines = SLIDES[index]
    image = Image.new("RGB", size, background)
    draw = ImageDraw.Draw(image)
    for text, colour, points, position in lines:
        draw.text(position, text, fill=colour, font=ImageFont.truetype(FONT, points))
    return image


def slide_texts(index: int) -> list[str]:
    return [text for text, *_ in SLIDES[index][1]]


def write_slide_pngs(folder: Path, names: list[str]) -> list[Path]:
    folder.mkdir(parents=True, exist_ok=True)
    paths = []
    for index, name in enumerate(names):
        path = folder / name
        render_slide(index % len(SLIDES)).save(path, "PNG")
        paths.append(path)
    return paths


def write_pdf(path: Path, pages: int = 3) -> Path:
    images = [render_slide(i % len(SLIDES)) for i in range(pages)]
    images[0].save(path, "PDF", resolution=150.0, save_all=True, append_images=images[1:])
    return path
