"""Small PDFs, each showing one drawing feature that a page renderer can get wrong.

The pages that carry transparency and gradients are drawn with cairo (its PDF output writes soft
masks, shadings, groups and blend modes the way office tools and LaTeX do); the features cairo
cannot write (Type 3 fonts, CMYK and indexed images, annotation appearances, page rotation, a
crop box away from the origin) are written object by object.
"""

from __future__ import annotations

import math
import zlib
from pathlib import Path
from typing import Callable

FONT_FAMILY = "DejaVu Sans"


# --- cairo pages -------------------------------------------------------------------------------

def _cairo_page(path: Path, width: float, height: float, draw: Callable) -> Path:
    import cairo

    surface = cairo.PDFSurface(str(path), width, height)
    context = cairo.Context(surface)
    draw(context, cairo)
    surface.finish()
    return path


def _soft_shadow(cr, cairo, x: float, y: float, w: float, h: float, blur: float, alpha: float) -> None:
    """A black shadow whose edges fade out through gradient masks (a soft mask in the PDF), the
    way presentation themes draw the shadow under a block."""
    cr.save()
    cr.set_source_rgb(0, 0, 0)
    # The core of the shadow, then four fading edges, each its own masked paint.
    core = cairo.SolidPattern(0, 0, 0, alpha)
    cr.rectangle(x + blur, y + blur, w - 2 * blur, h - 2 * blur)
    cr.clip()
    cr.mask(core)
    cr.reset_clip()
    edges = [
        (x, y + blur, blur, h - 2 * blur, (x + blur, 0, x, 0)),
        (x + w - blur, y + blur, blur, h - 2 * blur, (x + w - blur, 0, x + w, 0)),
        (x + blur, y, w - 2 * blur, blur, (0, y + blur, 0, y)),
        (x + blur, y + h - blur, w - 2 * blur, blur, (0, y + h - blur, 0, y + h)),
    ]
    for ex, ey, ew, eh, (x0, y0, x1, y1) in edges:
        fade = cairo.LinearGradient(x0, y0, x1, y1)
        fade.add_color_stop_rgba(0, 0, 0, 0, alpha)
        fade.add_color_stop_rgba(1, 0, 0, 0, 0)
        cr.rectangle(ex, ey, ew, eh)
        cr.clip()
        cr.mask(fade)
        cr.reset_clip()
    for cx, cy in ((x + blur, y + blur), (x + w - blur, y + blur), (x + blur, y + h - blur),
                   (x + w - blur, y + h - blur)):
        corner = cairo.RadialGradient(cx, cy, 0, cx, cy, blur)
        corner.add_color_stop_rgba(0, 0, 0, 0, alpha)
        corner.add_color_stop_rgba(1, 0, 0, 0, 0)
        cr.rectangle(cx - blur if cx < x + w / 2 else cx, cy - blur if cy < y + h / 2 else cy, blur, blur)
        cr.clip()
        cr.mask(corner)
        cr.reset_clip()
    cr.restore()


def _text(cr, text: str, x: float, y: float, size: float, rgb: tuple[float, float, float],
          bold: bool = False) -> None:
    import cairo

    cr.select_font_face(FONT_FAMILY, cairo.FONT_SLANT_NORMAL,
                        cairo.FONT_WEIGHT_BOLD if bold else cairo.FONT_WEIGHT_NORMAL)
    cr.set_font_size(size)
    cr.set_source_rgb(*rgb)
    cr.move_to(x, y)
    cr.show_text(text)


def shadowed_blocks(cr, cairo) -> None:
    """A presentation page with two shadowed blocks whose titles sit on fading header bars."""
    cr.set_source_rgb(1, 1, 1)
    cr.paint()
    _text(cr, "Shadowed blocks", 24, 36, 20, (0.1, 0.1, 0.3), bold=True)
    for bx, by, title in ((24, 60, "Definition"), (24, 150, "Theorem")):
        bw, bh = 300, 72
        _soft_shadow(cr, cairo, bx + 4, by + 4, bw, bh, 6, 0.55)
        cr.set_source_rgb(0.93, 0.93, 0.98)
        cr.rectangle(bx, by, bw, bh)
        cr.fill()
        # The header bar fades from the theme colour into the block's own colour.
        header = cairo.LinearGradient(bx, 0, bx + bw, 0)
        header.add_color_stop_rgba(0, 0.2, 0.2, 0.7, 1)
        header.add_color_stop_rgba(1, 0.2, 0.2, 0.7, 0.15)
        cr.rectangle(bx, by, bw, 20)
        cr.set_source(header)
        cr.fill()
        _text(cr, title, bx + 8, by + 15, 12, (1, 1, 1), bold=True)
        _text(cr, "Every block casts a soft shadow.", bx + 8, by + 44, 11, (0.1, 0.1, 0.1))


def axial_shading(cr, cairo) -> None:
    gradient = cairo.LinearGradient(0, 0, 360, 120)
    gradient.add_color_stop_rgb(0, 0.9, 0.2, 0.1)
    gradient.add_color_stop_rgb(0.5, 0.95, 0.85, 0.2)
    gradient.add_color_stop_rgb(1, 0.1, 0.3, 0.8)
    cr.set_source(gradient)
    cr.paint()


def radial_shading(cr, cairo) -> None:
    cr.set_source_rgb(1, 1, 1)
    cr.paint()
    gradient = cairo.RadialGradient(150, 100, 10, 180, 120, 140)
    gradient.add_color_stop_rgb(0, 1, 1, 0.6)
    gradient.add_color_stop_rgb(0.6, 0.9, 0.4, 0.1)
    gradient.add_color_stop_rgb(1, 0.2, 0.05, 0.3)
    cr.set_source(gradient)
    cr.rectangle(20, 20, 320, 200)
    cr.fill()


def blend_group(cr, cairo) -> None:
    """Two half-transparent groups composited with the multiply and screen blend modes."""
    cr.set_source_rgb(0.95, 0.9, 0.6)
    cr.paint()
    cr.set_source_rgb(0.1, 0.5, 0.8)
    cr.rectangle(30, 30, 200, 140)
    cr.fill()
    for operator, colour, box in ((cairo.OPERATOR_MULTIPLY, (0.9, 0.3, 0.2), (130, 80, 200, 140)),
                                  (cairo.OPERATOR_SCREEN, (0.2, 0.7, 0.3), (60, 120, 120, 100))):
        cr.push_group()
        cr.set_source_rgb(*colour)
        cr.rectangle(*box)
        cr.fill()
        cr.set_source_rgb(0.1, 0.1, 0.1)
        cr.arc(box[0] + box[2] / 2, box[1] + box[3] / 2, 30, 0, 2 * math.pi)
        cr.fill()
        cr.pop_group_to_source()
        cr.set_operator(operator)
        cr.paint_with_alpha(0.8)
        cr.set_operator(cairo.OPERATOR_OVER)


# --- pages written object by object ------------------------------------------------------------

class PdfWriter:
    """Just enough of the file format to write a few small pages."""

    def __init__(self) -> None:
        self.objects: list[bytes] = []

    def reserve(self) -> int:
        self.objects.append(b"")
        return len(self.objects)

    def set(self, number: int, body: str | bytes) -> int:
        self.objects[number - 1] = body.encode("latin-1") if isinstance(body, str) else body
        return number

    def add(self, body: str | bytes) -> int:
        return self.set(self.reserve(), body)

    def stream(self, dictionary: str, data: bytes, compress: bool = True) -> int:
        if compress:
            data = zlib.compress(data)
            dictionary += " /Filter /FlateDecode"
        return self.add(b"<< " + dictionary.encode("latin-1") + b" /Length %d >>\nstream\n" % len(data)
                        + data + b"\nendstream")

    def write(self, path: Path, pages: list[int], pages_id: int) -> Path:
        catalog = self.add(f"<< /Type /Catalog /Pages {pages_id} 0 R >>")
        kids = " ".join(f"{p} 0 R" for p in pages)
        self.set(pages_id, f"<< /Type /Pages /Kids [{kids}] /Count {len(pages)} >>")
        out = bytearray(b"%PDF-1.7\n%\xe2\xe3\xcf\xd3\n")
        offsets = []
        for number, body in enumerate(self.objects, start=1):
            offsets.append(len(out))
            out += b"%d 0 obj\n" % number + body + b"\nendobj\n"
        xref = len(out)
        out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(self.objects) + 1)
        for offset in offsets:
            out += b"%010d 00000 n \n" % offset
        out += (b"trailer\n<< /Size %d /Root %d 0 R >>\nstartxref\n%d\n%%%%EOF\n"
                % (len(self.objects) + 1, catalog, xref))
        path.write_bytes(bytes(out))
        return path


def _one_page(path: Path, content: bytes, resources: str = "<< >>", extra: str = "",
              media: str = "[0 0 360 240]", objects: Callable[[PdfWriter], str] | None = None) -> Path:
    writer = PdfWriter()
    pages_id = writer.reserve()
    if objects is not None:
        resources = objects(writer)
    contents = writer.stream("", content)
    page = writer.add(f"<< /Type /Page /Parent {pages_id} 0 R /MediaBox {media} /Resources {resources} "
                      f"/Contents {contents} 0 R {extra}>>")
    return writer.write(path, [page], pages_id)


def type3_font(path: Path) -> Path:
    """Text in a Type 3 font whose two glyphs are drawn by the font's own procedures."""
    def objects(writer: PdfWriter) -> str:
        square = writer.stream("", b"1000 0 0 0 800 800 d1 100 0 600 800 re f")
        arrow = writer.stream("", b"1000 0 0 0 900 800 d1 0 0 m 900 400 l 0 800 l 200 400 l h f")
        font = writer.add(
            "<< /Type /Font /Subtype /Type3 /FontBBox [0 0 1000 1000] /FontMatrix [0.001 0 0 0.001 0 0] "
            f"/CharProcs << /square {square} 0 R /arrow {arrow} 0 R >> "
            "/Encoding << /Type /Encoding /Differences [65 /square /arrow] >> "
            "/FirstChar 65 /LastChar 66 /Widths [1000 1000] >>")
        return f"<< /Font << /F1 {font} 0 R >> >>"

    content = (b"1 1 1 rg 0 0 360 240 re f "
               b"BT 0.1 0.3 0.6 rg /F1 40 Tf 20 150 Td (ABABAB) Tj ET "
               b"BT 0.7 0.1 0.1 rg /F1 24 Tf 20 60 Td (BBAABBAABB) Tj ET")
    return _one_page(path, content, objects=objects)


def cmyk_image(path: Path) -> Path:
    """An 8 x 4 DeviceCMYK image, scaled up without interpolation. The inks are light: there is no
    one conversion of CMYK to screen colours, and renderers part ways most on saturated inks."""
    inks = [(0, 0, 0, 0), (35, 0, 0, 0), (0, 35, 0, 0), (0, 0, 35, 0),
            (0, 0, 0, 35), (25, 25, 0, 0), (0, 25, 25, 0), (25, 0, 25, 10)]
    rows = []
    for row in range(4):
        for column in range(8):
            c, m, y, k = inks[(column + row) % len(inks)]
            rows.append(bytes(round(v * 255 / 100) for v in (c, m, y, k)))

    def objects(writer: PdfWriter) -> str:
        image = writer.stream("/Type /XObject /Subtype /Image /Width 8 /Height 4 /ColorSpace /DeviceCMYK "
                              "/BitsPerComponent 8", b"".join(rows))
        return f"<< /XObject << /Im1 {image} 0 R >> >>"

    return _one_page(path, b"1 1 1 rg 0 0 360 240 re f q 320 0 0 160 20 40 cm /Im1 Do Q", objects=objects)


def indexed_image(path: Path) -> Path:
    """A 6 x 4 image of palette indices (four colours, two bits a pixel)."""
    palette = bytes([20, 40, 160, 240, 200, 40, 30, 160, 60, 250, 250, 250])
    indices = [[(x + 2 * y) % 4 for x in range(6)] for y in range(4)]
    data = bytearray()
    for row in indices:
        bits = 0
        for i, value in enumerate(row + [0, 0]):  # rows are padded to whole bytes
            bits = (bits << 2) | value
            if i % 4 == 3:
                data.append(bits)
                bits = 0

    def objects(writer: PdfWriter) -> str:
        image = writer.stream(f"/Type /XObject /Subtype /Image /Width 6 /Height 4 "
                              f"/ColorSpace [/Indexed /DeviceRGB 3 <{palette.hex()}>] /BitsPerComponent 2",
                              bytes(data))
        return f"<< /XObject << /Im1 {image} 0 R >> >>"

    return _one_page(path, b"1 1 1 rg 0 0 360 240 re f q 300 0 0 200 30 20 cm /Im1 Do Q", objects=objects)


def annotation_appearance(path: Path) -> Path:
    """A square annotation whose look comes only from its appearance stream."""
    writer = PdfWriter()
    pages_id = writer.reserve()
    appearance = writer.stream("/Type /XObject /Subtype /Form /BBox [0 0 160 100]",
                               b"0.95 0.6 0.1 rg 0 0 160 100 re f 0.2 0.2 0.6 RG 6 w 10 10 140 80 re S")
    annotation = writer.add(f"<< /Type /Annot /Subtype /Square /Rect [100 70 260 170] /F 4 "
                            f"/AP << /N {appearance} 0 R >> >>")
    contents = writer.stream("", b"0.85 0.92 0.85 rg 0 0 360 240 re f")
    page = writer.add(f"<< /Type /Page /Parent {pages_id} 0 R /MediaBox [0 0 360 240] /Resources << >> "
                      f"/Contents {contents} 0 R /Annots [{annotation} 0 R] >>")
    return writer.write(path, [page], pages_id)


# A drawing whose orientation shows: a dark bar along the bottom, a red square at the top left.
_ORIENTED = (b"1 1 1 rg 0 0 360 240 re f 0.1 0.2 0.5 rg 0 0 360 40 re f "
             b"0.8 0.1 0.1 rg 20 160 60 60 re f 0.1 0.6 0.2 rg 280 100 60 30 re f")


def rotated_page(path: Path) -> Path:
    return _one_page(path, _ORIENTED, extra="/Rotate 90 ")


def crop_box_offset(path: Path) -> Path:
    """A crop box that starts away from the origin; only its part of the drawing is the page."""
    return _one_page(path, _ORIENTED, extra="/CropBox [60 30 340 230] ")


def _enlarged(draw: Callable, factor: float) -> Callable:
    def enlarged(cr, cairo) -> None:
        cr.scale(factor, factor)
        draw(cr, cairo)
    return enlarged


# name -> how to write it. Cairo pages are (width, height, drawing).
CAIRO_PAGES = {
    "shadow": (360, 240, shadowed_blocks),
    # Drawn above the size cap and reduced to it: the page goes through the reducing canvas.
    "reduced": (1440, 960, _enlarged(shadowed_blocks, 4)),
    "axial": (360, 240, axial_shading),
    "radial": (360, 240, radial_shading),
    "blend": (360, 240, blend_group),
}
WRITTEN_PAGES = {
    "type3": type3_font,
    "cmyk": cmyk_image,
    "indexed": indexed_image,
    "annotation": annotation_appearance,
    "rotated": rotated_page,
    "cropbox": crop_box_offset,
}
CASES = list(CAIRO_PAGES) + list(WRITTEN_PAGES)


def write_case(name: str, folder: Path) -> Path:
    folder.mkdir(parents=True, exist_ok=True)
    path = folder / f"{name}.pdf"
    if name in CAIRO_PAGES:
        width, height, draw = CAIRO_PAGES[name]
        return _cairo_page(path, width, height, draw)
    return WRITTEN_PAGES[name](path)


def write_corpus(folder: Path) -> dict[str, Path]:
    return {name: write_case(name, folder) for name in CASES}
