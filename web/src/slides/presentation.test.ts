// @vitest-environment jsdom
import JSZip from "jszip";
import PptxGenJS from "pptxgenjs";
import { afterEach, describe, expect, it, vi } from "vitest";

import { buildPresentation, measureImage, readFileAsDataUrl } from "./presentation";
import type { ConversionProgress, ImageSize, OcrLine, OcrResult } from "./types";

// A 4 x 3 px red PNG standing in for an erased page.
const TINY_PNG_BASE64 =
  "iVBORw0KGgoAAAANSUhEUgAAAAQAAAADCAIAAAA7ljmRAAAAEElEQVR4nGM4IScHRww4OQD1xwwxB+utmQAAAABJRU5ErkJggg==";
const ERASED = `data:image/png;base64,${TINY_PNG_BASE64}`;
const EMU = 914400;
const emu = (inches: number) => Math.round(inches * EMU);

function imageFile(name: string): File {
  return new File([Uint8Array.from(atob(TINY_PNG_BASE64), (c) => c.charCodeAt(0))], name, { type: "image/png" });
}

function sizesInOrder(sizes: ImageSize[]) {
  let next = 0;
  return { measureImage: async () => sizes[next++] };
}

function line(content: string, x: number, y: number, width: number, height: number, extra: Partial<OcrLine> = {}): OcrLine {
  return { content, confidence: 0.95, boundingBox: { x, y, width, height }, ...extra };
}

function result(page: Record<string, unknown> | null, extraPages: Record<string, unknown>[] = []): OcrResult {
  return { status: "ok", pages: page ? [page, ...extraPages] : [] };
}

async function unzip(blob: Blob): Promise<JSZip> {
  return JSZip.loadAsync(await blob.arrayBuffer());
}

async function text(zip: JSZip, path: string): Promise<string> {
  const entry = zip.file(path);
  if (!entry) throw new Error(`missing ${path}`);
  return entry.async("string");
}

/** Compression method of every entry, read from the ZIP central directory. */
function entryCompressionMethods(bytes: Uint8Array): Map<string, number> {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  let end = bytes.length - 22;
  while (end >= 0 && view.getUint32(end, true) !== 0x06054b50) end -= 1;
  if (end < 0) throw new Error("no end of central directory");
  const count = view.getUint16(end + 10, true);
  let offset = view.getUint32(end + 16, true);
  const methods = new Map<string, number>();
  for (let i = 0; i < count; i += 1) {
    expect(view.getUint32(offset, true)).toBe(0x02014b50);
    const method = view.getUint16(offset + 10, true);
    const nameLength = view.getUint16(offset + 28, true);
    const extraLength = view.getUint16(offset + 30, true);
    const commentLength = view.getUint16(offset + 32, true);
    const name = new TextDecoder().decode(bytes.subarray(offset + 46, offset + 46 + nameLength));
    methods.set(name, method);
    offset += 46 + nameLength + extraLength + commentLength;
  }
  return methods;
}

/** The <p:sp> of the text box whose runs include the given text. */
function shapeWith(slideXml: string, runText: string): string {
  const shapes = slideXml.match(/<p:sp>.*?<\/p:sp>/gs) ?? [];
  const shape = shapes.find((candidate) => candidate.includes(`<a:t>${runText}</a:t>`));
  if (!shape) throw new Error(`no text box holds ${runText}`);
  return shape;
}

function offsetAndExtent(xml: string): number[] {
  const match = /<a:off x="(\d+)" y="(\d+)"\/>\s*<a:ext cx="(\d+)" cy="(\d+)"\/>/.exec(xml);
  if (!match) throw new Error("no geometry");
  return match.slice(1).map(Number);
}

const SX = 13.333 / 1920;
const SY = 7.5 / 1080;

describe("buildPresentation", () => {
  afterEach(() => vi.restoreAllMocks());

  it("writes a compressed package with the slide size, properties, pictures, text boxes and notes", async () => {
    const files = [imageFile("slide1.png"), imageFile("slide2.png")];
    const results = [
      result(
        {
          width: 1920,
          height: 1080,
          erasedBackground: ERASED,
          lines: [
            line("Hello", 100, 200, 500, 40),
            line("你好", 100, 600, 400, 40, { color: "#00aa00" }),
            line("一二三四五六七八九十", 1800, 100, 40, 400),
          ],
        },
        [{ width: 1920, height: 1080, lines: [line("Second page text", 0, 0, 400, 40)] }],
      ),
      result({ lines: [line("Plain", 400, 300, 200, 30)] }),
    ];
    const progress: ConversionProgress[] = [];
    const built = await buildPresentation(
      files,
      results,
      (p) => progress.push(p),
      sizesInOrder([
        { width: 1920, height: 1080 },
        { width: 800, height: 600 },
      ]),
    );

    expect(built.totalSlides).toBe(2);
    expect(progress).toEqual([
      { phase: "prepare", message: "Preparing files 1/2", current: 1, total: 2 },
      { phase: "prepare", message: "Preparing files 2/2", current: 2, total: 2 },
      { phase: "merge", message: "Restoring PowerPoint 1/2", current: 1, total: 2 },
      { phase: "merge", message: "Restoring PowerPoint 2/2", current: 2, total: 2 },
      { phase: "done", message: "PowerPoint is ready", current: 2, total: 2 },
    ]);

    const bytes = new Uint8Array(await built.blob.arrayBuffer());
    const methods = entryCompressionMethods(bytes);
    expect(methods.size).toBeGreaterThan(10);
    expect([...methods].filter(([, method]) => method !== 8)).toEqual([]);

    const zip = await unzip(built.blob);
    expect(await text(zip, "ppt/presentation.xml")).toContain('<p:sldSz cx="12191695" cy="6858000"/>');

    const core = await text(zip, "docProps/core.xml");
    expect(core).toContain("<dc:title>Vornelda export</dc:title>");
    expect(core).toContain("<dc:subject>Vornelda Desktop Beta</dc:subject>");
    expect(core).toContain("<dc:creator>Vornelda</dc:creator>");
    expect(core).toContain("<cp:lastModifiedBy>Vornelda</cp:lastModifiedBy>");
    expect(await text(zip, "docProps/app.xml")).toContain("<Company>Vornelda</Company>");

    // Slide 1: white background, the erased page over the whole slide beneath the text boxes.
    const slide1 = await text(zip, "ppt/slides/slide1.xml");
    expect(slide1).toMatch(/<p:bg><p:bgPr><a:solidFill><a:srgbClr val="FFFFFF"\/>/);
    const picture = /<p:pic>.*?<\/p:pic>/s.exec(slide1)?.[0] ?? "";
    expect(offsetAndExtent(picture)).toEqual([0, 0, 12191695, 6858000]);
    expect(slide1.indexOf("<p:pic>")).toBeLessThan(slide1.indexOf("<p:sp>"));
    const rels1 = await text(zip, "ppt/slides/_rels/slide1.xml.rels");
    const media = /Target="\.\.\/media\/([^"]+\.png)"/.exec(rels1)?.[1];
    expect(media).toBeDefined();
    const pictureBytes = await zip.file(`ppt/media/${media}`)!.async("base64");
    expect(pictureBytes).toBe(TINY_PNG_BASE64);

    const hello = shapeWith(slide1, "Hello");
    expect(offsetAndExtent(hello)).toEqual([
      emu(100 * SX),
      emu(200 * SY - 0.01),
      emu(500 * SX + 0.05),
      emu(40 * SY * 1.22),
    ]);
    expect(hello).toContain('sz="1440"');
    expect(hello).toContain('<a:latin typeface="Arial"');
    expect(hello).toContain('lIns="0"');
    expect(hello).toContain("<a:normAutofit/>");
    const chinese = shapeWith(slide1, "你好");
    expect(chinese).toContain('sz="1600"');
    expect(chinese).toContain('<a:srgbClr val="00AA00"/>');
    expect(chinese).toContain('typeface="PingFang SC"');
    const vertical = shapeWith(slide1, "一二三四五六七八九十");
    const bodyPr = /<a:bodyPr[^>]*>/.exec(vertical)?.[0];
    expect(bodyPr).toContain(' vert="eaVert"');
    expect(bodyPr).toContain(' anchor="ctr"');
    expect(vertical).toContain('algn="ctr"');
    expect(vertical).toContain('sz="1800"');
    expect(slide1).not.toContain("Second page text");

    // Slide 2: no erased page means no picture; its 800 x 600 page is stretched to the 16:9 slide.
    const slide2 = await text(zip, "ppt/slides/slide2.xml");
    expect(slide2).not.toContain("<p:pic>");
    expect(offsetAndExtent(shapeWith(slide2, "Plain"))).toEqual([
      emu(400 * (13.333 / 800)),
      emu(300 * (7.5 / 600) - 0.01),
      emu(200 * (13.333 / 800) + 0.05),
      emu(30 * (7.5 / 600) * 1.22),
    ]);
    expect(shapeWith(slide2, "Plain")).toContain(`sz="${Math.round(30 * (7.5 / 600) * 72 * 0.72 * 100)}"`);

    expect(await text(zip, "ppt/notesSlides/notesSlide1.xml")).toContain("Source image: slide1.png");
    expect(await text(zip, "ppt/notesSlides/notesSlide2.xml")).toContain("Source image: slide2.png");
  });

  it.each([
    [{ width: 1024, height: 768 }, '<p:sldSz cx="9144000" cy="6858000"/>'],
    [{ width: 1920, height: 1080 }, '<p:sldSz cx="12191695" cy="6858000"/>'],
  ])("takes the slide size from the first image (%j)", async (first, sldSz) => {
    const built = await buildPresentation(
      [imageFile("a.png"), imageFile("b.png")],
      [result(null), result(null)],
      null,
      sizesInOrder([first, { width: 500, height: 2000 }]),
    );
    const zip = await unzip(built.blob);
    expect(await text(zip, "ppt/presentation.xml")).toContain(sldSz);
  });

  it("places no picture for an erased page without base64 data and goes on", async () => {
    const built = await buildPresentation(
      [imageFile("page.png")],
      [result({ erasedBackground: "data:image/png,not-encoded", lines: [line("Kept", 10, 10, 100, 20)] })],
      null,
      sizesInOrder([{ width: 1024, height: 768 }]),
    );
    const zip = await unzip(built.blob);
    const slide = await text(zip, "ppt/slides/slide1.xml");
    expect(slide).not.toContain("<p:pic>");
    expect(slide).toContain("<a:t>Kept</a:t>");
    expect(zip.file(/^ppt\/media\/.+/)).toEqual([]);
  });

  it("writes a package that Office opens without repair", async () => {
    const A = "http://schemas.openxmlformats.org/drawingml/2006/main";
    const P = "http://schemas.openxmlformats.org/presentationml/2006/main";
    const built = await buildPresentation(
      [imageFile("one.png"), imageFile("two.png"), imageFile("three.png")],
      [
        result({
          width: 1920,
          height: 1080,
          erasedBackground: ERASED,
          lines: [
            line("Hello", 100, 100, 200, 40),
            line("world", 330, 102, 150, 38),
            line("Red and blue", 100, 600, 600, 40, {
              runs: [
                { text: "Red", color: "ff0000" },
                { text: " and " },
                { text: "blue", color: "0000ff" },
              ],
            }),
          ],
        }),
        result({ width: 1920, height: 1080, lines: [line("一二三四五六七八九十", 1800, 100, 40, 400)] }),
        result(null),
      ],
      null,
      sizesInOrder([
        { width: 1920, height: 1080 },
        { width: 1920, height: 1080 },
        { width: 1920, height: 1080 },
      ]),
    );
    const zip = await unzip(built.blob);
    const entries = Object.values(zip.files).filter((entry) => !entry.dir).map((entry) => entry.name);
    const parts = new Map<string, Document>();
    for (const name of entries.filter((entry) => entry.endsWith(".xml") || entry.endsWith(".rels"))) {
      const document = new DOMParser().parseFromString(await text(zip, name), "application/xml");
      expect(document.getElementsByTagName("parsererror"), name).toHaveLength(0);
      parts.set(name, document);
    }

    const declared = [...parts.get("[Content_Types].xml")!.getElementsByTagName("Override")].map((o) =>
      o.getAttribute("PartName")!.replace(/^\//, ""),
    );
    expect(declared).toContain("ppt/slides/slide3.xml");
    expect(declared.filter((part) => !entries.includes(part))).toEqual([]);

    let paragraphs = 0;
    let backgrounds = 0;
    for (const [name, document] of parts) {
      for (const paragraph of document.getElementsByTagNameNS(A, "p")) {
        paragraphs += 1;
        const children = [...paragraph.children].map((child) => child.localName);
        const where = `${name}: ${children.join(",")}`;
        expect(children.filter((child) => child === "pPr").length, where).toBeLessThanOrEqual(1);
        if (children.includes("pPr")) expect(children.indexOf("pPr"), where).toBe(0);
      }
      for (const background of document.getElementsByTagNameNS(P, "bgPr")) {
        backgrounds += 1;
        expect([...background.children].map((child) => child.localName), name).toEqual(["solidFill", "effectLst"]);
      }
    }
    expect(paragraphs).toBeGreaterThan(3);
    expect(backgrounds).toBe(3);

    // The merged line is still one paragraph of its runs, in order, with their own colours.
    const slide1 = parts.get("ppt/slides/slide1.xml")!;
    const runsOf = (paragraph: Element) =>
      [...paragraph.getElementsByTagNameNS(A, "r")].map((r) => [
        r.getElementsByTagNameNS(A, "t")[0].textContent,
        r.getElementsByTagNameNS(A, "srgbClr")[0]?.getAttribute("val"),
      ]);
    const lines = [...slide1.getElementsByTagNameNS(A, "p")].map(runsOf);
    expect(lines).toContainEqual([["Hello", "111111"], [" ", "111111"], ["world", "111111"]]);
    expect(lines).toContainEqual([["Red", "FF0000"], [" and ", "111111"], ["blue", "0000FF"]]);
    const vertical = parts.get("ppt/slides/slide2.xml")!.getElementsByTagNameNS(A, "p")[0];
    expect(vertical.getElementsByTagNameNS(A, "pPr")[0].getAttribute("algn")).toBe("ctr");
  });

  it("puts each erased page into the package as its own bytes, typed after its data URL's header", async () => {
    const bytesOf = (seed: number, length: number) => Uint8Array.from({ length }, (_, i) => (i * 31 + seed * 97) & 0xff);
    const base64Of = (bytes: Uint8Array) => btoa(String.fromCharCode(...bytes));
    const pngBytes = Uint8Array.from(atob(TINY_PNG_BASE64), (c) => c.charCodeAt(0));
    const cases = [
      // [data URL, bytes the slide's picture must hold, its extension]
      [ERASED, pngBytes, "png"],
      [`data:image/jpeg;base64,${base64Of(bytesOf(1, 3001))}`, bytesOf(1, 3001), "jpeg"],
      // No type in the header: the library's own default.
      [`data:;base64,${base64Of(bytesOf(2, 2000))}`, bytesOf(2, 2000), "png"],
      // Base64 broken over lines is no plain base64: the library decodes it, dropping the breaks.
      [`data:image/png;base64,${base64Of(bytesOf(3, 300)).replace(/(.{76})/g, "$1\r\n")}`, bytesOf(3, 300), "png"],
      // Pictures as short as a stand-in stay themselves.
      ["data:image/png;base64,AAAA", new Uint8Array(3), "png"],
    ] as const;
    const built = await buildPresentation(
      cases.map((_, index) => imageFile(`page${index}.png`)),
      cases.map(([erasedBackground]) => result({ width: 4, height: 3, erasedBackground, lines: [] })),
      null,
      sizesInOrder(cases.map(() => ({ width: 4, height: 3 }))),
    );
    const zip = await unzip(built.blob);
    const types = await text(zip, "[Content_Types].xml");
    for (const [index, [, expected, extension]] of cases.entries()) {
      const rels = await text(zip, `ppt/slides/_rels/slide${index + 1}.xml.rels`);
      const target = /Target="\.\.\/media\/([^"]+)"/.exec(rels)?.[1] ?? "";
      expect(target.endsWith(`.${extension}`), `slide ${index + 1}: ${target}`).toBe(true);
      const stored = await zip.file(`ppt/media/${target}`)!.async("uint8array");
      expect(stored, `slide ${index + 1}`).toEqual(expected);
      expect(types).toContain(`Extension="${extension}"`);
    }
  });

  it("measures PNG pages from their headers, decoding none of them", async () => {
    const realImage = globalThis.Image;
    globalThis.Image = class {
      constructor() {
        throw new Error("an image was decoded");
      }
    } as unknown as typeof Image;
    try {
      const { blob } = await buildPresentation([imageFile("a.png"), imageFile("b.png")], [result(null), result(null)]);
      const presentation = await text(await unzip(blob), "ppt/presentation.xml");
      // The 4 x 3 px page gives the 4:3 slide.
      expect(presentation).toContain('<p:sldSz cx="9144000" cy="6858000"');
    } finally {
      globalThis.Image = realImage;
    }
  });

  it("decodes a page whose header does not tell its size", async () => {
    const realImage = globalThis.Image;
    const decoded: string[] = [];
    globalThis.Image = class {
      onload: (() => void) | null = null;
      naturalWidth = 1920;
      naturalHeight = 1080;
      set src(value: string) {
        decoded.push(value);
        queueMicrotask(() => this.onload?.());
      }
    } as unknown as typeof Image;
    try {
      const webp = new File([Uint8Array.from("RIFF\0\0\0\0WEBPVP8 ", (c) => c.charCodeAt(0))], "a.webp", { type: "image/webp" });
      const { blob } = await buildPresentation([webp], [result(null)]);
      expect(decoded).toHaveLength(1);
      expect(decoded[0].startsWith("data:image/webp;base64,")).toBe(true);
      const presentation = await text(await unzip(blob), "ppt/presentation.xml");
      expect(presentation).toContain('<p:sldSz cx="12191695" cy="6858000"');
    } finally {
      globalThis.Image = realImage;
    }
  });

  it("reports and fails the files in their order while their headers are read together", async () => {
    const read = FileReader.prototype.readAsArrayBuffer;
    vi.spyOn(FileReader.prototype, "readAsArrayBuffer").mockImplementation(function (this: FileReader, blob: Blob) {
      // The second file's read fails, and before the first one's ends.
      if (blob.size === 5) queueMicrotask(() => this.onerror?.(new ProgressEvent("error") as ProgressEvent<FileReader>));
      else setTimeout(() => read.call(this, blob), 20);
    });
    const progress: string[] = [];
    const files = [imageFile("a.png"), new File([new Uint8Array(5)], "broken.png"), imageFile("c.png")];
    await expect(buildPresentation(files, [result(null), result(null), result(null)], (p) => progress.push(p.message)))
      .rejects.toThrow("Unable to read broken.png");
    expect(progress).toEqual(["Preparing files 1/3", "Preparing files 2/3"]);
  });

  it("releases each answer once its slide is built", async () => {
    const results: (OcrResult | null)[] = [
      result({ width: 4, height: 3, lines: [line("One", 0, 0, 2, 1)], erasedBackground: ERASED }),
      result({ width: 4, height: 3, lines: [line("Two", 0, 0, 2, 1)] }),
    ];
    const { blob } = await buildPresentation([imageFile("a.png"), imageFile("b.png")], results, null,
      sizesInOrder([{ width: 4, height: 3 }, { width: 4, height: 3 }]));
    expect(results).toEqual([null, null]);
    const zip = await unzip(blob);
    expect(await text(zip, "ppt/slides/slide1.xml")).toContain("<a:t>One</a:t>");
    expect(await text(zip, "ppt/slides/slide2.xml")).toContain("<a:t>Two</a:t>");
  });

  it("fails without files", async () => {
    await expect(buildPresentation([], [])).rejects.toThrow("Choose at least one image");
  });

  it("passes a measurement failure on", async () => {
    const failing = { measureImage: () => Promise.reject(new Error("Unable to inspect image size")) };
    await expect(buildPresentation([imageFile("x.png")], [result(null)], null, failing)).rejects.toThrow(
      "Unable to inspect image size",
    );
  });

  it("fails when the library hands back something other than a blob", async () => {
    vi.spyOn(PptxGenJS.prototype, "write").mockResolvedValue("not a blob");
    const progress: ConversionProgress[] = [];
    await expect(
      buildPresentation([imageFile("x.png")], [result(null)], (p) => progress.push(p), sizesInOrder([{ width: 4, height: 3 }])),
    ).rejects.toThrow("PowerPoint generation returned an unsupported output");
    expect(progress.map((p) => p.phase)).not.toContain("done");
  });

  it("fails on a malformed OCR line", async () => {
    const broken = { status: "ok", pages: [{ lines: [{ content: "x", confidence: 1 }] }] } as unknown as OcrResult;
    await expect(
      buildPresentation([imageFile("x.png")], [broken], null, sizesInOrder([{ width: 4, height: 3 }])),
    ).rejects.toThrow(Error);
  });
});

describe("readFileAsDataUrl", () => {
  it("reads the whole file as a data URL", async () => {
    expect(await readFileAsDataUrl(imageFile("p.png"))).toBe(ERASED);
  });
});

describe("measureImage", () => {
  const realImage = globalThis.Image;
  afterEach(() => {
    globalThis.Image = realImage;
  });

  function fakeImage(outcome: "load" | "error", natural: ImageSize, displayed: ImageSize) {
    return class {
      onload: (() => void) | null = null;
      onerror: (() => void) | null = null;
      naturalWidth = natural.width;
      naturalHeight = natural.height;
      width = displayed.width;
      height = displayed.height;
      set src(_value: string) {
        queueMicrotask(() => (outcome === "load" ? this.onload?.() : this.onerror?.()));
      }
    } as unknown as typeof Image;
  }

  it.each([
    [{ width: 1920, height: 1080 }, { width: 10, height: 10 }, { width: 1920, height: 1080 }],
    [{ width: 0, height: 0 }, { width: 640, height: 480 }, { width: 640, height: 480 }],
  ])("natural %j, displayed %j gives %j", async (natural, displayed, expected) => {
    globalThis.Image = fakeImage("load", natural, displayed);
    expect(await measureImage(ERASED)).toEqual(expected);
  });

  it("fails on an image that cannot be decoded", async () => {
    globalThis.Image = fakeImage("error", { width: 0, height: 0 }, { width: 0, height: 0 });
    await expect(measureImage("data:image/png;base64,AAAA")).rejects.toThrow("Unable to inspect image size");
  });
});
