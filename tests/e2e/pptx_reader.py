"""Reads back a produced .pptx with the standard library only: the ZIP container and its XML.

Only what the end-to-end tests look at: slide size, and per slide in presentation order its
text boxes (text, position, size, font sizes), its pictures (position, size, media part) and
the text of its speaker notes; and `reading_order`, the order in which a reader takes the text
boxes of a slide.
"""

from __future__ import annotations

import posixpath
import xml.etree.ElementTree as ET
import zipfile
from dataclasses import dataclass, field
from pathlib import Path

NS = {
    "a": "http://schemas.openxmlformats.org/drawingml/2006/main",
    "p": "http://schemas.openxmlformats.org/presentationml/2006/main",
    "r": "http://schemas.openxmlformats.org/officeDocument/2006/relationships",
    "rel": "http://schemas.openxmlformats.org/package/2006/relationships",
    "cp": "http://schemas.openxmlformats.org/package/2006/metadata/core-properties",
    "dc": "http://purl.org/dc/elements/1.1/",
}
R_ID = "{%s}id" % NS["r"]
R_EMBED = "{%s}embed" % NS["r"]
NOTES_TYPE = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/notesSlide"
EMU_PER_INCH = 914_400


@dataclass
class Frame:
    x: int
    y: int
    cx: int
    cy: int


@dataclass
class TextBox:
    text: str
    frame: Frame
    font_sizes: list[float]  # points, from the runs' sz (hundredths of a point)
    runs: list[tuple[str, str]] = field(default_factory=list)  # each run's text and fill colour ("RRGGBB")


@dataclass
class Picture:
    frame: Frame
    part: str  # the media part in the package, e.g. ppt/media/image-1-1.png
    data: bytes  # that part's bytes


@dataclass
class Slide:
    part: str
    text_boxes: list[TextBox] = field(default_factory=list)
    pictures: list[Picture] = field(default_factory=list)
    notes: str = ""
    stacking: list[str] = field(default_factory=list)  # "picture" / "text box", bottom first

    @property
    def text(self) -> str:
        return "\n".join(box.text for box in self.text_boxes)


@dataclass
class Presentation:
    slide_size: tuple[int, int]  # EMU
    slides: list[Slide]
    compression: dict[str, int]  # entry name -> zipfile compress_type
    core: dict[str, str]


def _rels(archive: zipfile.ZipFile, part: str) -> dict[str, tuple[str, str]]:
    """Relationship id -> (type, resolved part name) of one part."""
    folder, name = posixpath.split(part)
    rels_name = posixpath.join(folder, "_rels", name + ".rels")
    if rels_name not in archive.namelist():
        return {}
    root = ET.fromstring(archive.read(rels_name))
    found = {}
    for rel in root.findall("rel:Relationship", NS):
        target = rel.get("Target", "")
        resolved = target.lstrip("/") if target.startswith("/") else posixpath.normpath(posixpath.join(folder, target))
        found[rel.get("Id")] = (rel.get("Type", ""), resolved)
    return found


def _frame(element: ET.Element) -> Frame:
    off = element.find(".//a:xfrm/a:off", NS)
    ext = element.find(".//a:xfrm/a:ext", NS)
    if off is None or ext is None:
        return Frame(0, 0, 0, 0)
    return Frame(int(off.get("x")), int(off.get("y")), int(ext.get("cx")), int(ext.get("cy")))


def _paragraphs_text(body: ET.Element) -> str:
    paragraphs = []
    for paragraph in body.findall("a:p", NS):
        paragraphs.append("".join(t.text or "" for t in paragraph.iter("{%s}t" % NS["a"])))
    return "\n".join(paragraphs)


def _read_slide(archive: zipfile.ZipFile, part: str) -> Slide:
    root = ET.fromstring(archive.read(part))
    rels = _rels(archive, part)
    slide = Slide(part)
    tree = root.find("p:cSld/p:spTree", NS)
    for element in tree:
        if element.tag == "{%s}sp" % NS["p"]:
            body = element.find("p:txBody", NS)
            if body is None:
                continue
            sizes = [int(r.get("sz")) / 100 for r in body.iter()
                     if r.tag in ("{%s}rPr" % NS["a"], "{%s}endParaRPr" % NS["a"]) and r.get("sz") is not None]
            runs = []
            for run in body.iter("{%s}r" % NS["a"]):
                fill = run.find("a:rPr/a:solidFill/a:srgbClr", NS)
                runs.append(("".join(t.text or "" for t in run.findall("a:t", NS)),
                             fill.get("val", "") if fill is not None else ""))
            slide.text_boxes.append(TextBox(_paragraphs_text(body), _frame(element), sizes, runs))
            slide.stacking.append("text box")
        elif element.tag == "{%s}pic" % NS["p"]:
            blip = element.find(".//a:blip", NS)
            target = rels.get(blip.get(R_EMBED), ("", ""))[1] if blip is not None else ""
            data = archive.read(target) if target in archive.namelist() else b""
            slide.pictures.append(Picture(_frame(element), target, data))
            slide.stacking.append("picture")
    for kind, target in rels.values():
        if kind == NOTES_TYPE and target in archive.namelist():
            notes = ET.fromstring(archive.read(target))
            slide.notes = "\n".join(_paragraphs_text(body) for body in notes.iter("{%s}txBody" % NS["p"]))
    return slide


def read_pptx(path: str | Path) -> Presentation:
    with zipfile.ZipFile(path) as archive:
        presentation = ET.fromstring(archive.read("ppt/presentation.xml"))
        size = presentation.find("p:sldSz", NS)
        rels = _rels(archive, "ppt/presentation.xml")
        slides = [_read_slide(archive, rels[entry.get(R_ID)][1])
                  for entry in presentation.findall("p:sldIdLst/p:sldId", NS)]
        core = {}
        if "docProps/core.xml" in archive.namelist():
            for element in ET.fromstring(archive.read("docProps/core.xml")):
                core[element.tag.rsplit("}", 1)[-1]] = element.text or ""
        compression = {info.filename: info.compress_type for info in archive.infolist()}
        return Presentation((int(size.get("cx")), int(size.get("cy"))), slides, compression, core)


def reading_order(boxes: list[TextBox]) -> list[TextBox]:
    """The text boxes as a reader takes them: boxes whose vertical extents overlap by more than
    half the smaller height stand on one line (and so does a box that overlaps so with any box of
    a line), read left to right; the lines are read top to bottom."""
    line_of = list(range(len(boxes)))

    def root(i: int) -> int:
        while line_of[i] != i:
            i = line_of[i]
        return i

    for i, a in enumerate(boxes):
        for j in range(i):
            b = boxes[j]
            overlap = min(a.frame.y + a.frame.cy, b.frame.y + b.frame.cy) - max(a.frame.y, b.frame.y)
            if overlap > min(a.frame.cy, b.frame.cy) / 2:
                line_of[root(i)] = root(j)
    lines: dict[int, list[TextBox]] = {}
    for i, box in enumerate(boxes):
        lines.setdefault(root(i), []).append(box)
    ordered = sorted(lines.values(), key=lambda line: min(box.frame.y for box in line))
    return [box for line in ordered for box in sorted(line, key=lambda box: box.frame.x)]
