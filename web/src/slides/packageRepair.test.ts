import { describe, expect, it } from "vitest";

import {
  addBackgroundEffectList,
  dropMissingOverrides,
  keepFirstParagraphProperties,
  repairPackageEntry,
  repairPartText,
} from "./packageRepair";

// Paragraph properties as the presentation library writes them.
const PLAIN = '<a:pPr indent="0" marL="0"><a:buNone/></a:pPr>';
const CENTRED = '<a:pPr algn="ctr" indent="0" marL="0"><a:buNone/></a:pPr>';
const SPACED = '<a:pPr indent="0" marL="0"><a:lnSpc><a:spcPts val="2400"/></a:lnSpc><a:buNone/></a:pPr>';
const BULLET = '<a:pPr marL="342900" indent="-342900"><a:buSzPct val="100000"/><a:buChar char="&#x2022;"/></a:pPr>';
const END = '<a:endParaRPr lang="en-US" sz="1440" dirty="0"/>';

function run(text: string): string {
  return `<a:r><a:rPr lang="en-US" sz="1440" dirty="0"><a:solidFill><a:srgbClr val="111111"/></a:solidFill></a:rPr><a:t>${text}</a:t></a:r>`;
}

function body(...paragraphs: string[]): string {
  return `<?xml version="1.0" encoding="UTF-8" standalone="yes"?><p:txBody><a:bodyPr/><a:lstStyle/>${paragraphs.join("")}</p:txBody>`;
}

describe("keepFirstParagraphProperties", () => {
  it.each([
    ["a multi-run line", `<a:p>${PLAIN}${run("Hello")}${PLAIN}${run(" ")}${PLAIN}${run("world")}${END}</a:p>`, `<a:p>${PLAIN}${run("Hello")}${run(" ")}${run("world")}${END}</a:p>`],
    ["a centred vertical line keeps its alignment", `<a:p>${CENTRED}${run("一二")}${CENTRED}${run("三")}${END}</a:p>`, `<a:p>${CENTRED}${run("一二")}${run("三")}${END}</a:p>`],
    ["line spacing stays", `<a:p>${SPACED}${run("a")}${SPACED}${run("b")}</a:p>`, `<a:p>${SPACED}${run("a")}${run("b")}</a:p>`],
    // The library gives a box's bullet to the first run only; the paragraph is a bulleted one.
    ["the box's bullet stays", `<a:p>${BULLET}${run("item")}${PLAIN}${run(" two")}</a:p>`, `<a:p>${BULLET}${run("item")}${run(" two")}</a:p>`],
    ["empty-element properties", `<a:p><a:pPr algn="r"/>${run("a")}<a:pPr algn="r"/>${run("b")}</a:p>`, `<a:p><a:pPr algn="r"/>${run("a")}${run("b")}</a:p>`],
    ["properties behind a run move to the front", `<a:p>${run("a")}<a:br/>${CENTRED}${run("b")}${PLAIN}${run("c")}</a:p>`, `<a:p>${CENTRED}${run("a")}<a:br/>${run("b")}${run("c")}</a:p>`],
    ["each paragraph keeps its own", `<a:p>${PLAIN}${run("a")}${PLAIN}${run("b")}</a:p><a:p>${CENTRED}${run("c")}${CENTRED}${run("d")}</a:p>`, `<a:p>${PLAIN}${run("a")}${run("b")}</a:p><a:p>${CENTRED}${run("c")}${run("d")}</a:p>`],
    ["a single run is left alone", `<a:p>${PLAIN}${run("a")}${END}</a:p>`, `<a:p>${PLAIN}${run("a")}${END}</a:p>`],
    ["a paragraph without properties is left alone", `<a:p>${run("a")}${run("b")}</a:p>`, `<a:p>${run("a")}${run("b")}</a:p>`],
    // A field carries properties of its own; they are not the paragraph's.
    ["a field's properties are not the paragraph's", `<a:p>${PLAIN}<a:fld id="{1}" type="slidenum"><a:rPr lang="en-US"/>${PLAIN}<a:t>1</a:t></a:fld>${PLAIN}${run("b")}</a:p>`, `<a:p>${PLAIN}<a:fld id="{1}" type="slidenum"><a:rPr lang="en-US"/>${PLAIN}<a:t>1</a:t></a:fld>${run("b")}</a:p>`],
  ])("%s", (_case, paragraph, expected) => {
    expect(keepFirstParagraphProperties(body(paragraph))).toBe(body(expected));
  });

  it("keeps text that holds markup characters and quoted '>' in attributes", () => {
    const tricky = `<a:p>${PLAIN}${run("a &lt;b&gt; &amp; c")}<a:pPr algn="l" note="x>y"/>${run("d")}</a:p>`;
    expect(keepFirstParagraphProperties(body(tricky))).toBe(body(`<a:p>${PLAIN}${run("a &lt;b&gt; &amp; c")}${run("d")}</a:p>`));
  });

  it("leaves a part whose tags do not balance as it is", () => {
    const broken = `<a:p>${PLAIN}${run("a")}${PLAIN}${run("b")}`;
    expect(keepFirstParagraphProperties(broken)).toBe(broken);
  });
});

describe("addBackgroundEffectList", () => {
  const fill = '<a:solidFill><a:srgbClr val="FFFFFF"/></a:solidFill>';
  it.each([
    ["a filled background gains the list after its fill", `<p:bg><p:bgPr>${fill}</p:bgPr></p:bg>`, `<p:bg><p:bgPr>${fill}<a:effectLst/></p:bgPr></p:bg>`],
    ["with attributes", `<p:bg><p:bgPr shadeToTitle="1">${fill}</p:bgPr></p:bg>`, `<p:bg><p:bgPr shadeToTitle="1">${fill}<a:effectLst/></p:bgPr></p:bg>`],
    ["the list goes before the extension list", `<p:bgPr>${fill}<p:extLst><p:ext uri="x"/></p:extLst></p:bgPr>`, `<p:bgPr>${fill}<a:effectLst/><p:extLst><p:ext uri="x"/></p:extLst></p:bgPr>`],
    ["an existing list", `<p:bgPr>${fill}<a:effectLst/></p:bgPr>`, `<p:bgPr>${fill}<a:effectLst/></p:bgPr>`],
    ["an effect graph", `<p:bgPr>${fill}<a:effectDag/></p:bgPr>`, `<p:bgPr>${fill}<a:effectDag/></p:bgPr>`],
    ["a background taken from the theme", '<p:bg><p:bgRef idx="1001"><a:schemeClr val="bg1"/></p:bgRef></p:bg>', '<p:bg><p:bgRef idx="1001"><a:schemeClr val="bg1"/></p:bgRef></p:bg>'],
    // An effect list inside the fill (a blip's) is not the background's.
    ["an effect list nested in the fill", '<p:bgPr><a:blipFill><a:blip><a:effectLst/></a:blip></a:blipFill></p:bgPr>', '<p:bgPr><a:blipFill><a:blip><a:effectLst/></a:blip></a:blipFill><a:effectLst/></p:bgPr>'],
  ])("%s", (_case, part, expected) => {
    expect(addBackgroundEffectList(part)).toBe(expected);
  });
});

describe("dropMissingOverrides", () => {
  const override = (part: string, type: string) => `<Override PartName="${part}" ContentType="application/vnd.${type}+xml"/>`;
  const types = (...entries: string[]) =>
    `<?xml version="1.0" encoding="UTF-8" standalone="yes"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="xml" ContentType="application/xml"/><Default Extension="gif" ContentType="image/gif"/>${entries.join("")}</Types>`;

  it("removes the declared masters that were never written and keeps everything else", () => {
    const declared = types(
      override("/ppt/presentation.xml", "main"),
      override("/ppt/slideMasters/slideMaster1.xml", "master"),
      override("/ppt/slides/slide1.xml", "slide"),
      override("/ppt/slideMasters/slideMaster2.xml", "master"),
      override("/ppt/slides/slide2.xml", "slide"),
      override("/ppt/slideMasters/slideMaster3.xml", "master"),
      override("/ppt/slides/slide3.xml", "slide"),
      ` ${override("/docProps/core.xml", "core")}`,
    );
    const entries = ["[Content_Types].xml", "ppt/presentation.xml", "ppt/slideMasters/slideMaster1.xml", "ppt/slides/slide1.xml", "ppt/slides/slide2.xml", "ppt/slides/slide3.xml", "docProps/core.xml"];
    expect(dropMissingOverrides(declared, entries)).toBe(
      types(
        override("/ppt/presentation.xml", "main"),
        override("/ppt/slideMasters/slideMaster1.xml", "master"),
        override("/ppt/slides/slide1.xml", "slide"),
        override("/ppt/slides/slide2.xml", "slide"),
        override("/ppt/slides/slide3.xml", "slide"),
        ` ${override("/docProps/core.xml", "core")}`,
      ),
    );
  });

  it.each([
    ["a part name in another case", "/PPT/Slides/Slide1.xml", ["ppt/slides/slide1.xml"], true],
    ["an escaped part name", "/ppt/media/my%20picture.xml", ["ppt/media/my picture.xml"], true],
    ["an entity in the part name", "/ppt/a&amp;b.xml", ["ppt/a&b.xml"], true],
    ["a missing part", "/ppt/slides/slide9.xml", ["ppt/slides/slide1.xml"], false],
  ])("%s", (_case, partName, entries, kept) => {
    const entry = `<Override PartName="${partName}" ContentType="application/xml"/>`;
    expect(dropMissingOverrides(types(entry), entries)).toBe(kept ? types(entry) : types());
  });
});

describe("repairPartText", () => {
  it("mends paragraphs and the background of a slide together", () => {
    const slide = `<p:sld><p:cSld><p:bg><p:bgPr><a:solidFill><a:srgbClr val="FFFFFF"/></a:solidFill></p:bgPr></p:bg><p:spTree><p:sp><p:txBody><a:p>${PLAIN}${run("a")}${PLAIN}${run("b")}</a:p></p:txBody></p:sp></p:spTree></p:cSld></p:sld>`;
    expect(repairPartText("ppt/slides/slide1.xml", slide, [])).toBe(
      `<p:sld><p:cSld><p:bg><p:bgPr><a:solidFill><a:srgbClr val="FFFFFF"/></a:solidFill><a:effectLst/></p:bgPr></p:bg><p:spTree><p:sp><p:txBody><a:p>${PLAIN}${run("a")}${run("b")}</a:p></p:txBody></p:sp></p:spTree></p:cSld></p:sld>`,
    );
  });
});

describe("repairPackageEntry", () => {
  const encode = (text: string) => new TextEncoder().encode(text);
  const repeated = `<a:p>${PLAIN}${run("中文")}${PLAIN}${run("b")}</a:p>`;

  it("rewrites a part that needs it, keeping its characters and byte-order mark", () => {
    const bom = new Uint8Array([0xef, 0xbb, 0xbf]);
    const bytes = new Uint8Array([...bom, ...encode(repeated)]);
    const repaired = repairPackageEntry("ppt/slides/slide1.xml", bytes, []);
    expect(Array.from(repaired)).toEqual([...bom, ...encode(`<a:p>${PLAIN}${run("中文")}${run("b")}</a:p>`)]);
  });

  it.each([
    ["a picture", "ppt/media/image-1-1.png", encode(repeated)],
    ["a relationship part", "ppt/slides/_rels/slide1.xml.rels", encode(repeated)],
    ["a part that needs nothing", "ppt/slides/slide1.xml", encode(`<a:p>${PLAIN}${run("a")}</a:p>`)],
    ["a part that is not UTF-8", "ppt/slides/slide1.xml", new Uint8Array([...encode(repeated), 0xff])],
  ])("hands back %s untouched", (_case, name, bytes) => {
    expect(repairPackageEntry(name, bytes, [])).toBe(bytes);
  });
});
