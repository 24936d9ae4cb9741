import { describe, expect, it, vi } from "vitest";

import {
  cappedPageSize,
  createPdfRasterizer,
  isPdfFile,
  pageCanvasSize,
  pdfBaseName,
  pdfPageFileName,
  type PdfDocument,
  type PdfLibrary,
  type RasterCanvas,
} from "./rasterizer";

// Page sizes in PDF points at the workspace's scale of 1.5: rendered canvas and sent image in px.
const PAGE_SIZES = [
  ["A4 portrait", 595.28, 841.89, [892, 1262], null],
  ["16:9 slide", 960, 540, [1440, 810], null],
  ["4:3 slide", 720, 540, [1080, 810], null],
  ["large 16:9", 1920, 1080, [2880, 1620], [1920, 1080]],
  ["exactly at the cap", 1280, 720, [1920, 1080], null],
  ["one pixel above the cap", 1281, 720, [1921, 1080], [1920, 1079]],
  ["tall strip", 10, 2000, [15, 3000], [10, 1920]],
  ["needle", 1, 4000, [1, 6000], [1, 1920]],
] as const;

describe("page sizes", () => {
  it.each(PAGE_SIZES)("%s (%f x %f pt)", (_name, width, height, canvas, reduced) => {
    const size = pageCanvasSize({ width: width * 1.5, height: height * 1.5 });
    expect([size.width, size.height]).toEqual(canvas);
    const capped = cappedPageSize(size);
    expect(capped && [capped.width, capped.height]).toEqual(reduced);
  });
});

describe("page file names", () => {
  it.each([
    ["report.pdf", 1, "report_page_001.png"],
    ["report.pdf", 3, "report_page_003.png"],
    ["Report.PDF", 1, "Report_page_001.png"],
    ["scan", 1, "scan_page_001.png"],
    ["report.pdf", 7, "report_page_007.png"],
    ["report.pdf", 1000, "report_page_1000.png"],
    ["notes.pdf.pdf", 12, "notes.pdf_page_012.png"],
    ["deck.pdf.bak", 1, "deck.pdf.bak_page_001.png"],
  ])("%s page %i is %s", (name, page, expected) => {
    expect(pdfPageFileName(pdfBaseName(name), page)).toBe(expected);
  });

  it.each([
    [{ name: "scan", type: "application/pdf" }, true],
    [{ name: "REPORT.PDF", type: "" }, true],
    [{ name: "report.pdf", type: "application/octet-stream" }, true],
    [{ name: "image.png", type: "image/png" }, false],
    [{ name: "pdf", type: "" }, false],
  ])("isPdfFile(%j) is %s", (file, expected) => {
    expect(isPdfFile(file)).toBe(expected);
  });
});

// --- a stand-in PDF library and canvases -------------------------------------------------------

interface FakeCanvas extends RasterCanvas {
  drawn: unknown[][];
  rendered: boolean;
  /** Its size when it was drawn on: the page rendered into it, or a page drawn scaled into it. */
  sizeInUse: [number, number] | null;
}

function fakeCanvasFactory(options: { contexts?: boolean[]; encodes?: boolean[] } = {}) {
  const canvases: FakeCanvas[] = [];
  const contexts = [...(options.contexts ?? [])];
  const encodes = [...(options.encodes ?? [])];
  const createCanvas = (): RasterCanvas => {
    const canvas: FakeCanvas = {
      width: 300,
      height: 150,
      drawn: [],
      rendered: false,
      sizeInUse: null,
      getContext: () => {
        const available = contexts.length > 0 ? contexts.shift() : true;
        const drawImage = (...args: unknown[]) => {
          canvas.sizeInUse = [canvas.width, canvas.height];
          canvas.drawn.push(args);
        };
        return available ? { drawImage } : null;
      },
      toBlob: (callback, type, quality) => {
        const ok = encodes.length > 0 ? encodes.shift() : true;
        const blob = ok ? new Blob([`${canvas.width}x${canvas.height}|${type}|${quality}`], { type }) : null;
        queueMicrotask(() => callback(blob));
      },
    };
    canvases.push(canvas);
    return canvas;
  };
  return { canvases, createCanvas };
}

function fakeLibrary(pages: [number, number][], options: { openError?: unknown } = {}) {
  const renders: { pageNumber: number; parameters: Record<string, unknown> }[] = [];
  const opened: Record<string, unknown>[] = [];
  const destroyed = vi.fn();
  const cleanedUp: number[] = [];
  const library: PdfLibrary = {
    GlobalWorkerOptions: { workerSrc: "" },
    getDocument: (source) => {
      opened.push({ ...source, workerSrcAtOpen: library.GlobalWorkerOptions.workerSrc });
      const document: PdfDocument = {
        numPages: pages.length,
        destroy: destroyed,
        getPage: async (pageNumber) => {
          const [width, height] = pages[pageNumber - 1];
          return {
            getViewport: ({ scale }) => ({ width: width * scale, height: height * scale }),
            render: (parameters) => {
              renders.push({ pageNumber, parameters });
              const canvas = parameters.canvas as FakeCanvas;
              canvas.rendered = true;
              canvas.sizeInUse = [canvas.width, canvas.height];
              return { promise: Promise.resolve() };
            },
            cleanup: () => {
              cleanedUp.push(pageNumber);
              return true;
            },
          };
        },
      };
      return { promise: options.openError ? Promise.reject(options.openError) : Promise.resolve(document) };
    },
  };
  return { library, renders, opened, destroyed, cleanedUp };
}

function pdf(name = "report.pdf", type = "application/pdf"): File {
  return new File([new Uint8Array([37, 80, 68, 70, 45])], name, { type });
}

function rasterizerWith(library: PdfLibrary, canvasOptions: Parameters<typeof fakeCanvasFactory>[0] = {}) {
  const importLibrary = vi.fn(async (_url: string) => library);
  const canvases = fakeCanvasFactory(canvasOptions);
  const rasterizer = createPdfRasterizer({
    importLibrary,
    baseUrl: () => "vornelda://localhost/workspace/pdf",
    createCanvas: canvases.createCanvas,
  });
  return { rasterizer, importLibrary, canvases: canvases.canvases };
}

describe("loading the PDF library", () => {
  it("imports the module once from the app's origin and points the worker there before opening", async () => {
    const fake = fakeLibrary([[720, 540]]);
    const { rasterizer, importLibrary } = rasterizerWith(fake.library);
    const [a, b] = await Promise.all([rasterizer.loadPdfLibrary(), rasterizer.loadPdfLibrary()]);
    expect(a).toBe(b);
    expect(importLibrary).toHaveBeenCalledTimes(1);
    expect(importLibrary).toHaveBeenCalledWith("vornelda://localhost/pdf.min.mjs");

    expect(await rasterizer.readPdfInfo(pdf())).toEqual({ pageCount: 1 });
    expect(importLibrary).toHaveBeenCalledTimes(1);
    expect(fake.opened).toEqual([
      { data: new Uint8Array([37, 80, 68, 70, 45]), workerSrcAtOpen: "vornelda://localhost/pdf.worker.min.mjs" },
    ]);
  });

  it("keeps a failed load for every later call", async () => {
    const failure = new Error("Importing a module script failed.");
    const importLibrary = vi.fn(() => Promise.reject(failure));
    const rasterizer = createPdfRasterizer({
      importLibrary,
      baseUrl: () => "vornelda://localhost/",
      createCanvas: fakeCanvasFactory().createCanvas,
    });
    await expect(rasterizer.readPdfInfo(pdf())).rejects.toBe(failure);
    await expect(rasterizer.renderPdfPages(pdf(), 1.5)).rejects.toBe(failure);
    await expect(rasterizer.loadPdfLibrary()).rejects.toBe(failure);
    expect(importLibrary).toHaveBeenCalledTimes(1);
  });
});

describe("renderPdfPages", () => {
  it("renders every page in order into named PNG files, reduced to the cap where needed", async () => {
    const fake = fakeLibrary([
      [720, 540],
      [1920, 1080],
      [1281, 720],
    ]);
    const { rasterizer, canvases } = rasterizerWith(fake.library);
    const progress: [number, number][] = [];
    const files = await rasterizer.renderPdfPages(pdf("Report.PDF"), 1.5, (i, n) => progress.push([i, n]));

    expect(progress).toEqual([
      [1, 3],
      [2, 3],
      [3, 3],
    ]);
    expect(files.map((file) => [file.name, file.type])).toEqual([
      ["Report_page_001.png", "image/png"],
      ["Report_page_002.png", "image/png"],
      ["Report_page_003.png", "image/png"],
    ]);
    // The stand-in PNG names the size of the canvas it came from.
    expect(await Promise.all(files.map((file) => file.text()))).toEqual([
      "1080x810|image/png|1",
      "1920x1080|image/png|1",
      "1920x1079|image/png|1",
    ]);

    // Page canvases are rendered whole; the reducing canvases get the page drawn scaled into them.
    expect(fake.renders.map((r) => r.pageNumber)).toEqual([1, 2, 3]);
    for (const { parameters } of fake.renders) {
      expect(Object.keys(parameters).sort()).toEqual(["canvas", "canvasContext", "viewport"]);
    }
    expect(canvases.map((c) => [...(c.sizeInUse ?? []), c.rendered])).toEqual([
      [1080, 810, true],
      [2880, 1620, true],
      [1920, 1080, false],
      [1921, 1080, true],
      [1920, 1079, false],
    ]);
    expect(canvases[2].drawn).toEqual([[canvases[1], 0, 0, 1920, 1080]]);
    expect(fake.destroyed).toHaveBeenCalledTimes(1);
    // Each page's pixels are given back once its PNG is made, not when the collector comes by.
    expect(canvases.map((c) => [c.width, c.height])).toEqual(canvases.map(() => [0, 0]));
    expect(fake.cleanedUp).toEqual([1, 2, 3]);
  });

  it("renders at scale 2 when no scale is given", async () => {
    const { rasterizer, canvases } = rasterizerWith(fakeLibrary([[300, 200]]).library);
    await rasterizer.renderPdfPages(pdf());
    expect(canvases[0].sizeInUse).toEqual([600, 400]);
  });

  const failures: [string, [number, number][], { contexts?: boolean[]; encodes?: boolean[] }, string][] = [
    ["no context for the page canvas", [[720, 540]], { contexts: [false] }, "Failed to create canvas context for PDF rendering"],
    ["no context for the reducing canvas", [[1920, 1080]], { contexts: [true, false] }, "Failed to create canvas context for PDF resizing"],
    ["a page that encodes to nothing", [[720, 540], [720, 540]], { encodes: [true, false] }, "Failed to render PDF page 2"],
    ["a reduced page that encodes to nothing", [[1920, 1080]], { encodes: [false] }, "Failed to resize PDF page 1"],
  ];
  it.each(failures)("fails on %s", async (_name, pages, canvasOptions, message) => {
    const fake = fakeLibrary(pages);
    const { rasterizer, canvases } = rasterizerWith(fake.library, canvasOptions);
    await expect(rasterizer.renderPdfPages(pdf(), 1.5)).rejects.toThrow(new Error(message));
    expect(fake.destroyed).toHaveBeenCalledTimes(1);
    // A failed page gives its canvases and the library's copy of it back as a finished one does.
    expect(canvases.map((c) => [c.width, c.height])).toEqual(canvases.map(() => [0, 0]));
    expect(fake.cleanedUp).toEqual(pages.map((_, index) => index + 1));
  });

  it("passes the library's own error on unchanged", async () => {
    const passwordError = Object.assign(new Error("No password given"), { name: "PasswordException" });
    const { rasterizer } = rasterizerWith(fakeLibrary([], { openError: passwordError }).library);
    await expect(rasterizer.renderPdfPages(pdf(), 1.5)).rejects.toBe(passwordError);
    await expect(rasterizer.readPdfInfo(pdf())).rejects.toBe(passwordError);
  });
});
