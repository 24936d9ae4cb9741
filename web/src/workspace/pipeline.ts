// The conversion's building blocks that live outside the workspace: the presentation writer and
// the PDF rasteriser.
export type { ConversionProgress, OcrResult } from "../slides/types";
export { buildPresentation } from "../slides/presentation";
export { isPdfFile, readPdfInfo, renderPdfPages } from "../pdf/rasterizer";
