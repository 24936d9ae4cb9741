// Turns one PDF into one PNG file per page, so PDF pages travel the same road as slide images.
// The PDF library ships beside index.html and is imported from the app's own origin the first time
// a PDF is handled; it is never bundled.

import type { ImageSize } from "../slides/types";
import { SoftMaskFilterFactory, softMaskCanvasFactory } from "./softMasks";

export const PDF_MODULE_PATH = "/pdf.min.mjs";
export const PDF_WORKER_PATH = "/pdf.worker.min.mjs";
/** The most the longer side of a page image may have: larger pages are reduced before recognition. */
export const PAGE_SIZE_CAP = 1920;
export const DEFAULT_PDF_SCALE = 2;
export const PAGE_IMAGE_TYPE = "image/png";

// The part of the PDF library this module uses.
export interface PdfViewport {
  width: number;
  height: number;
}

export interface PdfRenderTask {
  promise: Promise<unknown>;
}

export interface PdfPage {
  getViewport(parameters: { scale: number }): PdfViewport;
  render(parameters: { canvasContext: unknown; viewport: PdfViewport; canvas: unknown }): PdfRenderTask;
  /** Lets go of what the library keeps of the page once it is drawn (its decoded pictures). */
  cleanup?(): boolean;
}

export interface PdfDocument {
  numPages: number;
  getPage(pageNumber: number): Promise<PdfPage>;
  destroy?(): Promise<void> | void;
}

/** What a document is opened from: its bytes, and the library's canvas and filter makers where
 *  the web view's canvas needs its help with soft masks. */
export interface PdfSource {
  data: Uint8Array;
  CanvasFactory?: unknown;
  FilterFactory?: unknown;
}

export interface PdfLibrary {
  GlobalWorkerOptions: { workerSrc: string };
  getDocument(source: PdfSource): { promise: Promise<PdfDocument> };
}

/** The canvas facilities the rasteriser needs; a browser canvas has them all. */
export interface RasterCanvas {
  width: number;
  height: number;
  getContext(kind: "2d", options?: { willReadFrequently?: boolean }): RasterContext | null;
  toBlob(callback: (blob: Blob | null) => void, type: string, quality: number): void;
}

export interface RasterContext {
  drawImage(image: never, dx: number, dy: number, dw: number, dh: number): void;
}

export interface PdfInfo {
  pageCount: number;
}

export type PageProgress = (pageNumber: number, pageCount: number) => void;

/** What the rasteriser needs from its surroundings; tests hand in stand-ins. */
export interface PdfRasterizerEnvironment {
  importLibrary: (moduleUrl: string) => Promise<PdfLibrary>;
  /** The address that "/pdf.min.mjs" and the worker are resolved against: the page's own. */
  baseUrl: () => string;
  createCanvas: () => RasterCanvas;
  /** Whether the 2D canvas has `filter`, through which the library draws soft masks; when it has
   *  not, the library gets canvas and filter makers that do the masks' arithmetic themselves. */
  canvasFilters?: boolean;
}

export interface PdfRasterizer {
  loadPdfLibrary(): Promise<PdfLibrary>;
  readPdfInfo(file: Blob): Promise<PdfInfo>;
  renderPdfPages(file: File, scale?: number, progress?: PageProgress): Promise<File[]>;
  renderPdfPage(document: PdfDocument, pageNumber: number, scale: number): Promise<Blob>;
}

export function isPdfFile(file: { name: string; type: string }): boolean {
  return file.type === "application/pdf" || file.name.toLowerCase().endsWith(".pdf");
}

/** The PDF's file name without a final ".pdf" in any letter case. */
export function pdfBaseName(fileName: string): string {
  return fileName.replace(/\.pdf$/i, "");
}

export function pdfPageFileName(baseName: string, pageNumber: number): string {
  return `${baseName}_page_${String(pageNumber).padStart(3, "0")}.png`;
}

/** The canvas a page is drawn on: the viewport cut down to whole pixels. */
export function pageCanvasSize(viewport: PdfViewport): ImageSize {
  return { width: Math.floor(viewport.width), height: Math.floor(viewport.height) };
}

/** The reduced size of a page image whose longer side is above the cap, or null when it fits. */
export function cappedPageSize(size: ImageSize): ImageSize | null {
  const longest = Math.max(size.width, size.height);
  if (longest <= PAGE_SIZE_CAP) return null;
  const factor = PAGE_SIZE_CAP / longest;
  return {
    width: Math.max(1, Math.round(size.width * factor)),
    height: Math.max(1, Math.round(size.height * factor)),
  };
}

/** Gives the canvas's pixel memory back at once. */
function releaseCanvas(canvas: RasterCanvas): void {
  canvas.width = 0;
  canvas.height = 0;
}

function encodePng(canvas: RasterCanvas): Promise<Blob | null> {
  return new Promise((resolve) => canvas.toBlob(resolve, PAGE_IMAGE_TYPE, 1));
}

export function createPdfRasterizer(environment: PdfRasterizerEnvironment): PdfRasterizer {
  // One load for the life of the page; a failed load stays failed until the UI is loaded anew.
  let libraryLoad: Promise<PdfLibrary> | null = null;

  function loadPdfLibrary(): Promise<PdfLibrary> {
    if (libraryLoad) return libraryLoad;
    const base = environment.baseUrl();
    const moduleUrl = new URL(PDF_MODULE_PATH, base).href;
    const workerUrl = new URL(PDF_WORKER_PATH, base).href;
    libraryLoad = environment.importLibrary(moduleUrl).then((library) => {
      library.GlobalWorkerOptions.workerSrc = workerUrl;
      return library;
    });
    return libraryLoad;
  }

  async function openDocument(file: Blob): Promise<PdfDocument> {
    const data = new Uint8Array(await file.arrayBuffer());
    const library = await loadPdfLibrary();
    const source: PdfSource =
      environment.canvasFilters === false
        ? {
            data,
            CanvasFactory: softMaskCanvasFactory(environment.createCanvas),
            FilterFactory: SoftMaskFilterFactory,
          }
        : { data };
    return library.getDocument(source).promise;
  }

  async function closeDocument(document: PdfDocument): Promise<void> {
    try {
      await document.destroy?.();
    } catch {
      // The pages are already drawn or the run has failed; a failing clean-up changes neither.
    }
  }

  async function readPdfInfo(file: Blob): Promise<PdfInfo> {
    const document = await openDocument(file);
    try {
      return { pageCount: document.numPages };
    } finally {
      await closeDocument(document);
    }
  }

  async function renderPdfPage(document: PdfDocument, pageNumber: number, scale: number): Promise<Blob> {
    const page = await document.getPage(pageNumber);
    const viewport = page.getViewport({ scale });

    const canvas = environment.createCanvas();
    let target: RasterCanvas | null = null;
    try {
      const context = canvas.getContext("2d");
      if (!context) throw new Error("Failed to create canvas context for PDF rendering");
      const size = pageCanvasSize(viewport);
      canvas.width = size.width;
      canvas.height = size.height;
      await page.render({ canvasContext: context, viewport, canvas }).promise;

      const reduced = cappedPageSize(size);
      if (!reduced) {
        const png = await encodePng(canvas);
        if (!png) throw new Error(`Failed to render PDF page ${pageNumber}`);
        return png;
      }
      target = environment.createCanvas();
      const targetContext = target.getContext("2d");
      if (!targetContext) throw new Error("Failed to create canvas context for PDF resizing");
      target.width = reduced.width;
      target.height = reduced.height;
      targetContext.drawImage(canvas as never, 0, 0, reduced.width, reduced.height);
      releaseCanvas(canvas);
      const png = await encodePng(target);
      if (!png) throw new Error(`Failed to resize PDF page ${pageNumber}`);
      return png;
    } finally {
      // A page's pixels live on in its PNG file. The canvases and the library's decoded pictures
      // of the page would otherwise stay until the garbage collector happens to come by, a whole
      // page's worth of pixels each, for every page of the document.
      releaseCanvas(canvas);
      if (target) releaseCanvas(target);
      page.cleanup?.();
    }
  }

  async function renderPdfPages(
    file: File,
    scale: number = DEFAULT_PDF_SCALE,
    progress?: PageProgress,
  ): Promise<File[]> {
    const document = await openDocument(file);
    try {
      const baseName = pdfBaseName(file.name);
      const pageCount = document.numPages;
      const pages: File[] = [];
      for (let pageNumber = 1; pageNumber <= pageCount; pageNumber += 1) {
        progress?.(pageNumber, pageCount);
        const png = await renderPdfPage(document, pageNumber, scale);
        pages.push(new File([png], pdfPageFileName(baseName, pageNumber), { type: PAGE_IMAGE_TYPE }));
      }
      return pages;
    } finally {
      await closeDocument(document);
    }
  }

  return { loadPdfLibrary, readPdfInfo, renderPdfPages, renderPdfPage };
}

const browserRasterizer = createPdfRasterizer({
  importLibrary: (moduleUrl) => import(/* @vite-ignore */ moduleUrl) as Promise<PdfLibrary>,
  baseUrl: () => window.location.href,
  createCanvas: () => document.createElement("canvas") as unknown as RasterCanvas,
  canvasFilters: typeof CanvasRenderingContext2D === "undefined" || "filter" in CanvasRenderingContext2D.prototype,
});

export const loadPdfLibrary = browserRasterizer.loadPdfLibrary;
export const readPdfInfo = browserRasterizer.readPdfInfo;
export const renderPdfPages = browserRasterizer.renderPdfPages;
export const renderPdfPage = browserRasterizer.renderPdfPage;
