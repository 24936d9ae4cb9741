// Turns the recognised lines of one page into the editable text boxes of one slide, placed over
// the text that the erased page picture no longer shows. Pure: no state, no input or output.

import type {
  ImageSize,
  OcrBoundingBox,
  OcrLine,
  OcrPage,
  SlideSize,
  SlideTextBox,
  TextBoxOptions,
  TextRun,
} from "./types";

export const CONFIDENCE_FLOOR = 0.25;
export const BOX_UPWARD_SHIFT_IN = 0.01;
export const HORIZONTAL_EXTRA_WIDTH_IN = 0.05;
export const HORIZONTAL_HEIGHT_FACTOR = 1.22;
export const VERTICAL_EXTRA_WIDTH_IN = 0.08;
export const VERTICAL_EXTRA_HEIGHT_IN = 0.04;
export const MIN_BOX_WIDTH_IN = 0.1;
export const MIN_BOX_HEIGHT_IN = 0.08;
export const FONT_FACTOR_LATIN = 0.72;
export const FONT_FACTOR_OTHER = 0.8;
export const FONT_FACTOR_VERTICAL = 0.9;
export const MIN_FONT_SIZE_PT = 5;
export const VERTICAL_ASPECT_MIN = 1.6;
export const MOSTLY_LATIN_SHARE = 0.7;
export const ROW_CENTER_DISTANCE = 0.45;
export const ROW_GAP_LATIN = 3.4;
export const ROW_GAP_OTHER = 0.5;
export const ROW_LATIN_FONT_DIFFERENCE = 0.32;
export const ROW_HEIGHT_DIFFERENCE = 0.45;
export const PARAGRAPH_TOP_BELOW = 0.45;
export const PARAGRAPH_GAP_MIN = -0.35;
export const PARAGRAPH_GAP_MAX = 0.9;
export const PARAGRAPH_HEIGHT_DIFFERENCE = 0.35;
export const PARAGRAPH_LEFT_EDGE_DISTANCE = 0.8;
export const PARAGRAPH_INDENT_MAX = 2.5;
export const PARAGRAPH_MIN_OVERLAP = 0.45;
export const PARAGRAPH_NARROW_ROW = 5;
export const CJK_FONT = "PingFang SC";
export const LATIN_FONT = "Arial";
export const DEFAULT_COLOR = "111111";
export const POINTS_PER_INCH = 72;

/** The two slide sizes, in inches. 13.333 is written literally: that is the size the package carries. */
export const SLIDE_4_3: SlideSize = { width: 10, height: 7.5 };
export const SLIDE_16_9: SlideSize = { width: 13.333, height: 7.5 };

/** One kept OCR line with its text box (inches) and font sizes (points). */
export interface LineItem {
  line: OcrLine;
  x: number;
  y: number;
  w: number;
  h: number;
  fontSize: number;
  isVerticalCjk: boolean;
  normalizedFontSize: number;
}

/** Line items written as one text box. */
export interface TextRow {
  items: LineItem[];
  box: OcrBoundingBox;
  text: string;
  fontSize: number;
}

export interface BoxGeometry {
  x: number;
  y: number;
  w: number;
  h: number;
  fontSize: number;
  vertical: boolean;
}

const LIST_ITEM_START = /^\s*(?:[•·▪●○■□-]|\d+[.)、]|[（(]\d+[）)])/;
const WHITE_SPACE = /\s/g;

export function clamp(value: number, lo: number, hi: number): number {
  return Math.max(lo, Math.min(hi, value));
}

/** The upper middle value for an even count: no averaging, so the result is always a real size. */
export function median(values: readonly number[]): number {
  if (values.length === 0) return 0;
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

function isCjkCode(code: number): boolean {
  return code >= 0x3400 && code <= 0x9fff;
}

function isLatinCode(code: number): boolean {
  return (code >= 0x41 && code <= 0x5a) || (code >= 0x61 && code <= 0x7a);
}

export function hasCjk(text: string): boolean {
  for (let i = 0; i < text.length; i += 1) {
    if (isCjkCode(text.charCodeAt(i))) return true;
  }
  return false;
}

export function isMostlyLatin(text: string): boolean {
  let latin = 0;
  let cjk = 0;
  for (let i = 0; i < text.length; i += 1) {
    const code = text.charCodeAt(i);
    if (isLatinCode(code)) latin += 1;
    else if (isCjkCode(code)) cjk += 1;
  }
  if (latin + cjk === 0) return false;
  return latin / (latin + cjk) >= MOSTLY_LATIN_SHARE;
}

export function normalizeColor(value?: string | null): string {
  let color = (value === undefined || value === null || value === "" ? DEFAULT_COLOR : value).trim();
  if (color.startsWith("#")) color = color.slice(1);
  color = color.toUpperCase();
  return /^[0-9A-F]{6}$/.test(color) ? color : DEFAULT_COLOR;
}

export function detectVerticalCjk(box: OcrBoundingBox, text: string): boolean {
  const compact = text.replace(WHITE_SPACE, "");
  if (compact.length < 2 || !hasCjk(compact)) return false;
  return box.height / Math.max(1, box.width) >= VERTICAL_ASPECT_MIN;
}

export function isListItemStart(text: string): boolean {
  return LIST_ITEM_START.test(text);
}

export function chooseSlideSize(image: ImageSize): SlideSize {
  const aspect = image.width / Math.max(1, image.height);
  if (Math.abs(aspect - 4 / 3) < Math.abs(aspect - 16 / 9)) return { ...SLIDE_4_3 };
  return { ...SLIDE_16_9 };
}

/**
 * Places an OCR box on the slide. The page is stretched to the slide like the background picture,
 * so x and y scale separately. The smallest width and height win over the room left on the slide.
 */
export function boxGeometry(
  box: OcrBoundingBox,
  page: ImageSize,
  slide: SlideSize,
  text: string,
): BoxGeometry {
  const sx = slide.width / Math.max(1, page.width);
  const sy = slide.height / Math.max(1, page.height);
  const x = clamp(box.x * sx, 0, slide.width);
  const y = clamp(box.y * sy - BOX_UPWARD_SHIFT_IN, 0, slide.height);

  if (detectVerticalCjk(box, text)) {
    const characters = text.replace(WHITE_SPACE, "").length;
    const cell = Math.min(box.width, box.height / Math.max(1, characters));
    return {
      x,
      y,
      w: clamp(box.width * sx + VERTICAL_EXTRA_WIDTH_IN, MIN_BOX_WIDTH_IN, slide.width - x),
      h: clamp(box.height * sy + VERTICAL_EXTRA_HEIGHT_IN, MIN_BOX_HEIGHT_IN, slide.height - y),
      fontSize: Math.max(cell * sy * POINTS_PER_INCH * FONT_FACTOR_VERTICAL, MIN_FONT_SIZE_PT),
      vertical: true,
    };
  }

  const factor = isMostlyLatin(text) ? FONT_FACTOR_LATIN : FONT_FACTOR_OTHER;
  return {
    x,
    y,
    w: clamp(box.width * sx + HORIZONTAL_EXTRA_WIDTH_IN, MIN_BOX_WIDTH_IN, slide.width - x),
    h: clamp(box.height * sy * HORIZONTAL_HEIGHT_FACTOR, MIN_BOX_HEIGHT_IN, slide.height - y),
    fontSize: Math.max(box.height * sy * POINTS_PER_INCH * factor, MIN_FONT_SIZE_PT),
    vertical: false,
  };
}

function singleItemRow(item: LineItem): TextRow {
  return {
    items: [item],
    box: { ...item.line.boundingBox },
    text: item.line.content.trim(),
    fontSize: item.fontSize,
  };
}

function positiveHeights(items: readonly LineItem[]): number[] {
  return items.map((item) => item.line.boundingBox.height).filter((height) => height > 0);
}

export function canJoinRow(row: TextRow, item: LineItem, r: number): boolean {
  const rowBox = row.box;
  const box = item.line.boundingBox;
  const rowCenter = rowBox.y + rowBox.height / 2;
  const itemCenter = box.y + box.height / 2;
  if (Math.abs(rowCenter - itemCenter) > ROW_CENTER_DISTANCE * r) return false;

  const rowRight = rowBox.x + rowBox.width;
  const itemRight = box.x + box.width;
  const overlap = Math.min(rowRight, itemRight) - Math.max(rowBox.x, box.x);
  const gap = Math.max(0, Math.max(rowBox.x, box.x) - Math.min(rowRight, itemRight));
  const fontDifference =
    Math.abs(row.fontSize - item.fontSize) / Math.max(1, row.fontSize, item.fontSize);
  const latinPair =
    isMostlyLatin(row.text) &&
    isMostlyLatin(item.line.content) &&
    fontDifference <= ROW_LATIN_FONT_DIFFERENCE;
  const allowed = (latinPair ? ROW_GAP_LATIN : ROW_GAP_OTHER) * r;
  if (overlap <= 0 && gap > allowed) return false;

  return Math.abs(rowBox.height - box.height) / Math.max(1, r) <= ROW_HEIGHT_DIFFERENCE;
}

export function refreshRow(row: TextRow): void {
  row.items = [...row.items].sort((a, b) => a.line.boundingBox.x - b.line.boundingBox.x);
  const boxes = row.items.map((item) => item.line.boundingBox);
  const left = Math.min(...boxes.map((box) => box.x));
  const top = Math.min(...boxes.map((box) => box.y));
  const right = Math.max(...boxes.map((box) => box.x + box.width));
  const bottom = Math.max(...boxes.map((box) => box.y + box.height));
  row.box = { x: left, y: top, width: Math.max(0, right - left), height: Math.max(0, bottom - top) };
  row.text = row.items.map((item) => item.line.content.trim()).join(" ");
  row.fontSize = median(row.items.map((item) => item.fontSize));
}

function byBoxPosition(a: OcrBoundingBox, b: OcrBoundingBox): number {
  return a.y - b.y || a.x - b.x;
}

export function mergeIntoRows(items: readonly LineItem[], r: number): TextRow[] {
  const ordered = [...items].sort((a, b) => byBoxPosition(a.line.boundingBox, b.line.boundingBox));
  const rows: TextRow[] = [];
  for (const item of ordered) {
    const row = rows.find((candidate) => canJoinRow(candidate, item, r));
    if (row) {
      row.items.push(item);
      refreshRow(row);
    } else {
      rows.push(singleItemRow(item));
    }
  }
  return rows.sort((a, b) => byBoxPosition(a.box, b.box));
}

export function groupRows(items: readonly LineItem[]): TextRow[] {
  if (items.length === 0) return [];
  const r = median(positiveHeights(items));
  if (r <= 0) return items.map(singleItemRow);
  return mergeIntoRows(items, r);
}

/** Does row `below` continue the paragraph whose last row is `above`? */
export function continuesParagraph(above: TextRow, below: TextRow, r: number): boolean {
  if (above.text.trim() === "" || below.text.trim() === "") return false;
  if (isListItemStart(below.text)) return false;
  const a = above.box;
  const b = below.box;
  if (b.y <= a.y + PARAGRAPH_TOP_BELOW * a.height) return false;
  const gap = b.y - (a.y + a.height);
  if (gap > PARAGRAPH_GAP_MAX * r || gap < PARAGRAPH_GAP_MIN * r) return false;
  if (Math.abs(a.height - b.height) / Math.max(1, r) > PARAGRAPH_HEIGHT_DIFFERENCE) return false;
  const indented = b.x > a.x && b.x - a.x < PARAGRAPH_INDENT_MAX * r;
  if (Math.abs(b.x - a.x) > PARAGRAPH_LEFT_EDGE_DISTANCE * r && !indented) return false;
  const overlap = Math.min(a.x + a.width, b.x + b.width) - Math.max(a.x, b.x);
  const narrower = Math.min(a.width, b.width);
  if (narrower > 0 && overlap / narrower < PARAGRAPH_MIN_OVERLAP) return false;
  if (a.width < PARAGRAPH_NARROW_ROW * r && b.width < PARAGRAPH_NARROW_ROW * r) return false;
  return true;
}

/**
 * Gives the lines of one paragraph of text that is not mostly Latin one common size, so that a
 * paragraph does not come out in slightly different sizes line by line. Changes the items in place.
 */
export function normalizeParagraphFonts(items: readonly LineItem[]): void {
  const candidates = items.filter((item) => !isMostlyLatin(item.line.content));
  if (candidates.length < 2) return;
  const r = median(positiveHeights(candidates));
  if (r <= 0) return;

  const paragraphs: TextRow[][] = [];
  let current: TextRow[] | null = null;
  for (const row of mergeIntoRows(candidates, r)) {
    if (current && continuesParagraph(current[current.length - 1], row, r)) {
      current.push(row);
    } else {
      if (current) paragraphs.push(current);
      current = [row];
    }
  }
  if (current) paragraphs.push(current);

  for (const paragraph of paragraphs) {
    if (paragraph.length < 2) continue;
    const size = median(paragraph.map((row) => row.fontSize));
    for (const row of paragraph) {
      for (const item of row.items) item.normalizedFontSize = size;
    }
  }
}

function faceFor(text: string): string {
  return hasCjk(text) ? CJK_FONT : LATIN_FONT;
}

export function lineRuns(line: OcrLine, fontFace: string, fontSize: number): TextRun[] {
  const source =
    Array.isArray(line.runs) && line.runs.length > 0
      ? line.runs
      : [{ text: line.content, color: line.color }];
  const runs: TextRun[] = [];
  source.forEach((run, index) => {
    if (typeof run?.text !== "string") {
      throw new Error(`Recognised text run ${index + 1} of "${line.content}" has no text`);
    }
    if (run.text === "") return;
    runs.push({
      text: run.text,
      options: {
        fontFace,
        fontSize,
        color: normalizeColor(run.color ? run.color : line.color),
        breakLine: false,
      },
    });
  });
  if (runs.length > 0) return runs;
  return [
    {
      text: line.content,
      options: { fontFace, fontSize, color: normalizeColor(line.color), breakLine: false },
    },
  ];
}

function boxOptions(
  geometry: { x: number; y: number; w: number; h: number },
  fontFace: string,
  fontSize: number,
  color: string,
): TextBoxOptions {
  return {
    x: geometry.x,
    y: geometry.y,
    w: geometry.w,
    h: geometry.h,
    fontFace,
    fontSize,
    color,
    margin: 0,
    breakLine: false,
    fit: "shrink",
  };
}

export function rowRuns(row: TextRow, fontSize: number): TextRun[] {
  const runs: TextRun[] = [];
  row.items.forEach((item, index) => {
    const content = item.line.content;
    if (index > 0) {
      const previous = row.items[index - 1].line.content;
      if (isMostlyLatin(previous) || isMostlyLatin(content)) {
        runs.push({
          text: " ",
          options: {
            fontFace: LATIN_FONT,
            fontSize,
            color: normalizeColor(item.line.color),
            breakLine: false,
          },
        });
      }
    }
    runs.push(...lineRuns(item.line, faceFor(content), fontSize));
  });
  return runs;
}

function rowTextBox(row: TextRow, page: ImageSize, slide: SlideSize): SlideTextBox {
  if (row.items.length === 1) {
    const item = row.items[0];
    const line = item.line;
    const face = faceFor(line.content);
    const size = item.normalizedFontSize;
    const options = boxOptions(item, face, size, normalizeColor(line.color));
    if (item.isVerticalCjk) {
      options.vert = "eaVert";
      options.valign = "middle";
      options.align = "center";
    }
    return { runs: lineRuns(line, face, size), options };
  }

  const joined = row.items.map((item) => item.line.content).join(" ");
  const size = median(row.items.map((item) => item.normalizedFontSize));
  // The union box is always written as horizontal text, even when its shape looks vertical.
  const geometry = boxGeometry(row.box, page, slide, joined);
  const options = boxOptions(geometry, faceFor(joined), size, normalizeColor(row.items[0].line.color));
  return { runs: rowRuns(row, size), options };
}

function isFiniteNumber(value: unknown): value is number {
  return typeof value === "number" && Number.isFinite(value);
}

function checkLine(line: OcrLine, index: number): void {
  if (typeof line?.content !== "string") {
    throw new Error(`Recognised line ${index + 1} has no text`);
  }
}

function checkBox(line: OcrLine, index: number): void {
  const box = line.boundingBox;
  if (
    !box ||
    !isFiniteNumber(box.x) ||
    !isFiniteNumber(box.y) ||
    !isFiniteNumber(box.width) ||
    !isFiniteNumber(box.height)
  ) {
    throw new Error(`Recognised line ${index + 1} has no valid bounding box`);
  }
}

function pageDimension(value: number | null | undefined, natural: number): number {
  return isFiniteNumber(value) && value !== 0 ? value : natural;
}

/** The text boxes of one slide, in the order they are written. No page: nothing to lay out. */
export function layoutPage(
  page: OcrPage | null | undefined,
  naturalSize: ImageSize,
  slide: SlideSize,
): SlideTextBox[] {
  if (!page) return [];
  const pageSize: ImageSize = {
    width: pageDimension(page.width, naturalSize.width),
    height: pageDimension(page.height, naturalSize.height),
  };
  const lines = Array.isArray(page.lines) ? page.lines : [];

  const items: LineItem[] = [];
  lines.forEach((line, index) => {
    checkLine(line, index);
    if (line.content.trim() === "") return;
    if (!isFiniteNumber(line.confidence) || line.confidence < CONFIDENCE_FLOOR) return;
    checkBox(line, index);
    const geometry = boxGeometry(line.boundingBox, pageSize, slide, line.content);
    items.push({
      line,
      x: geometry.x,
      y: geometry.y,
      w: geometry.w,
      h: geometry.h,
      fontSize: geometry.fontSize,
      isVerticalCjk: geometry.vertical,
      normalizedFontSize: geometry.fontSize,
    });
  });

  normalizeParagraphFonts(items);
  return groupRows(items).map((row) => rowTextBox(row, pageSize, slide));
}
