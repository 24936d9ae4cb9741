// Records shared by the slide layout, the presentation writer and the conversion flow.

/** A box in pixels of the recognised image; x and y are its top-left corner. */
export interface OcrBoundingBox {
  x: number;
  y: number;
  width: number;
  height: number;
}

/** A stretch of one line's text with a colour of its own. */
export interface OcrRun {
  text: string;
  color?: string | null;
  boundingBox?: OcrBoundingBox;
  boundingPolygon?: unknown;
}

/** One recognised text line. */
export interface OcrLine {
  content: string;
  confidence?: number | null;
  boundingBox: OcrBoundingBox;
  boundingPolygon?: unknown;
  color?: string | null;
  runs?: OcrRun[] | null;
}

/** One recognised page; only the first page of a result is ever used. */
export interface OcrPage {
  width?: number | null;
  height?: number | null;
  lines?: OcrLine[] | null;
  /** The page with its text removed, as a data URL ("image/png;base64,..."). */
  erasedBackground?: string | null;
}

/** The engine's answer to one recognition request. */
export interface OcrResult {
  status: string;
  pages?: OcrPage[] | null;
}

export type ConversionPhase = "prepare" | "ocr" | "merge" | "save" | "done";

/** Progress of one conversion; the phase is carried along but never shown. */
export interface ConversionProgress {
  phase: ConversionPhase;
  message: string;
  current: number;
  total: number;
}

export type ProgressReporter = (progress: ConversionProgress) => void;

/** A size in pixels. */
export interface ImageSize {
  width: number;
  height: number;
}

/** A slide size in inches. */
export interface SlideSize {
  width: number;
  height: number;
}

/** Options of one text run, as the presentation library takes them. */
export interface TextRunOptions {
  fontFace: string;
  fontSize: number;
  color: string;
  breakLine: false;
}

export interface TextRun {
  text: string;
  options: TextRunOptions;
}

/** Options of one text box: geometry in inches, font size in points. */
export interface TextBoxOptions {
  x: number;
  y: number;
  w: number;
  h: number;
  fontFace: string;
  fontSize: number;
  color: string;
  margin: 0;
  breakLine: false;
  fit: "shrink";
  vert?: "eaVert";
  valign?: "middle";
  align?: "center";
}

/** One editable text box of a slide. */
export interface SlideTextBox {
  runs: TextRun[];
  options: TextBoxOptions;
}
