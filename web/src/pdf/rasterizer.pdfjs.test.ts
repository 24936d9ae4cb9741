// The rasteriser against the real PDF library (its Node build) with real canvases, on a PDF made
// here: page sizes, the size cap and the painted pixels come out of actual rendering.
import { createCanvas, loadImage } from "@napi-rs/canvas";
import * as pdfjs from "pdfjs-dist/legacy/build/pdf.mjs";
import { describe, expect, it } from "vitest";

import { createPdfRasterizer, type PdfLibrary, type RasterCanvas } from "./rasterizer";

interface PageShape {
  width: number;
  height: number;
  rotate?: number;
}

/** A PDF whose pages each paint a black 50 x 50 pt square at their lower-left corner. */
function makePdf(pages: PageShape[]): Uint8Array {
  const objects: string[] = [];
  objects[1] = "<< /Type /Catalog /Pages 2 0 R >>";
  const kids = pages.map((_, i) => `${3 + i * 2} 0 R`).join(" ");
  objects[2] = `<< /Type /Pages /Kids [${kids}] /Count ${pages.length} >>`;
  pages.forEach((page, i) => {
    const content = "0 0 0 rg 0 0 50 50 re f";
    const rotate = page.rotate ? ` /Rotate ${page.rotate}` : "";
    objects[3 + i * 2] = `<< /Type /Page /Parent 2 0 R /MediaBox [0 0 ${page.width} ${page.height}]${rotate} /Contents ${4 + i * 2} 0 R >>`;
    objects[4 + i * 2] = `<< /Length ${content.length} >>\nstream\n${content}\nendstream`;
  });
  return assemblePdf(objects);
}

/** A PDF file of numbered objects (object 1 the catalog); index 0 is unused. */
function assemblePdf(objects: string[]): Uint8Array {
  let out = "%PDF-1.4\n";
  const offsets: number[] = [];
  for (let i = 1; i < objects.length; i += 1) {
    offsets[i] = out.length;
    out += `${i} 0 obj\n${objects[i]}\nendobj\n`;
  }
  const xref = out.length;
  out += `xref\n0 ${objects.length}\n0000000000 65535 f \n`;
  for (let i = 1; i < objects.length; i += 1) out += `${String(offsets[i]).padStart(10, "0")} 00000 n \n`;
  out += `trailer\n<< /Size ${objects.length} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return new TextEncoder().encode(out);
}

function pngSize(bytes: Uint8Array): [number, number] {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  return [view.getUint32(16), view.getUint32(20)];
}

async function pixel(bytes: Uint8Array, x: number, y: number): Promise<number[]> {
  const image = await loadImage(Buffer.from(bytes));
  const canvas = createCanvas(image.width, image.height);
  const context = canvas.getContext("2d");
  context.drawImage(image, 0, 0);
  return [...context.getImageData(x, y, 1, 1).data];
}

describe("renderPdfPages with the PDF library", () => {
  it("renders real pages at scale 1.5, reduces those above 1920 px and names them", async () => {
    // The Node build runs its worker in-process from this file; the app's worker address is
    // recorded on a stand-in so the test can check it.
    pdfjs.GlobalWorkerOptions.workerSrc = import.meta.resolve("pdfjs-dist/legacy/build/pdf.worker.mjs");
    const appWorker = { workerSrc: "" };
    const library = {
      GlobalWorkerOptions: appWorker,
      getDocument: (source: { data: Uint8Array }) => pdfjs.getDocument(source),
    } as unknown as PdfLibrary;
    const rasterizer = createPdfRasterizer({
      importLibrary: async () => library,
      baseUrl: () => "vornelda://localhost/workspace/pdf",
      createCanvas: () => createCanvas(300, 150) as unknown as RasterCanvas,
    });

    const bytes = makePdf([
      { width: 720, height: 540 },
      { width: 1281, height: 20 },
      { width: 100, height: 50.5, rotate: 90 },
    ]);
    const file = new File([bytes as BlobPart], "deck.PDF", { type: "application/pdf" });

    expect(await rasterizer.readPdfInfo(file)).toEqual({ pageCount: 3 });
    const progress: string[] = [];
    const pages = await rasterizer.renderPdfPages(file, 1.5, (i, n) => progress.push(`${i}/${n}`));
    expect(appWorker.workerSrc).toBe("vornelda://localhost/pdf.worker.min.mjs");
    expect(progress).toEqual(["1/3", "2/3", "3/3"]);
    expect(pages.map((page) => [page.name, page.type])).toEqual([
      ["deck_page_001.png", "image/png"],
      ["deck_page_002.png", "image/png"],
      ["deck_page_003.png", "image/png"],
    ]);

    const images = await Promise.all(pages.map(async (page) => new Uint8Array(await page.arrayBuffer())));
    expect(images.map(pngSize)).toEqual([
      [1080, 810],
      [1920, 30],
      [75, 150],
    ]);
    // The reduced page carries the rendered page: white paper, the black square at the bottom left.
    expect(await pixel(images[1], 1900, 15)).toEqual([255, 255, 255, 255]);
    expect(await pixel(images[1], 10, 15)).toEqual([0, 0, 0, 255]);
  });
});

/** A 100 x 100 pt page painting black through a luminosity soft mask: 50 % grey over the left
 *  half, white over the right. The page should come out mid grey on the left and black on the
 *  right. */
function softMaskedPdf(): Uint8Array {
  const mask = "0.5 g 0 0 50 100 re f 1 g 50 0 50 100 re f";
  const content = "q /Shadow gs 0 0 0 rg 0 0 100 100 re f Q";
  return assemblePdf([
    "",
    "<< /Type /Catalog /Pages 2 0 R >>",
    "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
    "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] /Contents 4 0 R /Resources << /ExtGState << /Shadow 5 0 R >> >> >>",
    `<< /Length ${content.length} >>\nstream\n${content}\nendstream`,
    "<< /Type /ExtGState /SMask << /Type /Mask /S /Luminosity /G 6 0 R >> >>",
    `<< /Type /XObject /Subtype /Form /BBox [0 0 100 100] /Group << /S /Transparency /CS /DeviceRGB >> /Length ${mask.length} >>\nstream\n${mask}\nendstream`,
  ]);
}

/** A canvas as this web view makes them: its 2D context has no `filter`. */
function canvasWithoutFilters(): RasterCanvas {
  const canvas = createCanvas(300, 150);
  const getContext = canvas.getContext.bind(canvas);
  let seen: object | null = null;
  const withoutFilter = (context: object) =>
    new Proxy(context, {
      has: (target, key) => key !== "filter" && Reflect.has(target, key),
      get(target, key) {
        if (key === "filter" && !Object.getOwnPropertyDescriptor(target, key)) return undefined;
        const value = Reflect.get(target, key, target);
        return typeof value === "function" ? value.bind(target) : value;
      },
      set: (target, key, value) => Reflect.set(target, key, value, target),
    });
  Object.assign(canvas, {
    getContext: (kind: "2d", options?: object) => {
      seen ??= withoutFilter(getContext(kind, options) as object);
      return seen;
    },
  });
  return canvas as unknown as RasterCanvas;
}

describe("soft masks on a canvas without filters", () => {
  it.each([
    ["as the library draws them on its own", true, [0, 0]],
    ["with the rasteriser's soft-mask help", false, [128, 0]],
  ])("%s", async (_name, canvasFilters, [left, right]) => {
    pdfjs.GlobalWorkerOptions.workerSrc = import.meta.resolve("pdfjs-dist/legacy/build/pdf.worker.mjs");
    const library = {
      GlobalWorkerOptions: { workerSrc: "" },
      getDocument: (source: { data: Uint8Array }) => pdfjs.getDocument(source),
    } as unknown as PdfLibrary;
    const rasterizer = createPdfRasterizer({
      importLibrary: async () => library,
      baseUrl: () => "vornelda://localhost/workspace/pdf",
      createCanvas: canvasWithoutFilters,
      canvasFilters: canvasFilters as boolean,
    });
    const file = new File([softMaskedPdf() as BlobPart], "shadow.pdf", { type: "application/pdf" });
    const [page] = await rasterizer.renderPdfPages(file, 1);
    const image = new Uint8Array(await page.arrayBuffer());
    const [red] = await pixel(image, 25, 50);
    expect(Math.abs(red - (left as number))).toBeLessThanOrEqual(2);
    expect((await pixel(image, 75, 50))[0]).toBe(right);
  });
});
