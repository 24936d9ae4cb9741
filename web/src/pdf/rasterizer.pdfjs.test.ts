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
