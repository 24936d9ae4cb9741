import { describe, expect, it } from "vitest";

import {
  boxGeometry,
  canJoinRow,
  chooseSlideSize,
  continuesParagraph,
  detectVerticalCjk,
  hasCjk,
  isListItemStart,
  isMostlyLatin,
  layoutPage,
  median,
  normalizeColor,
} from "./layout";
import type { LineItem, TextRow } from "./layout";
import type { OcrLine, OcrPage, SlideTextBox } from "./types";

// A 16:9 page of 1920 x 1080 px on a 13.333 x 7.5 in slide: 7.5 / 1080 in per px vertically,
// which makes box height x sy x 72 exactly half the height in px.
const PAGE = { width: 1920, height: 1080 };
const WIDE = { width: 13.333, height: 7.5 };
const SX = 13.333 / 1920;
const SY = 7.5 / 1080;

function line(content: string, x: number, y: number, width: number, height: number, extra: Partial<OcrLine> = {}): OcrLine {
  return { content, confidence: 0.9, boundingBox: { x, y, width, height }, ...extra };
}

function layout(lines: OcrLine[], page: Partial<OcrPage> = PAGE): SlideTextBox[] {
  return layoutPage({ ...page, lines }, PAGE, WIDE);
}

function texts(boxes: SlideTextBox[]): string[][] {
  return boxes.map((box) => box.runs.map((run) => run.text));
}

const paragraphLines = (second: string, widths: [number, number, number]) => [
  line("第一行文字", 100, 100, widths[0], 40),
  line(second, 100, 150, widths[1], 42),
  line("第三行文字", 100, 202, widths[2], 38),
];
const sizes = (boxes: SlideTextBox[]) => boxes.map((box) => Number(box.options.fontSize.toFixed(6)));

describe("chooseSlideSize", () => {
  it.each([
    [1024, 768, 10],
    [1920, 1080, 13.333],
    [1400, 900, 13.333],
    [1000, 1000, 10],
    [3000, 1000, 13.333],
    [1300, 900, 10],
  ])("%i x %i px gives a %f in wide slide", (width, height, slideWidth) => {
    expect(chooseSlideSize({ width, height })).toEqual({ width: slideWidth, height: 7.5 });
  });
});

describe("boxGeometry", () => {
  it.each([
    // text, box, x, y, w, h, font size, vertical
    ["Hello world", [100, 200, 500, 40], 100 * SX, 200 * SY - 0.01, 500 * SX + 0.05, 40 * SY * 1.22, 14.4, false],
    ["你好世界", [100, 200, 500, 40], 100 * SX, 200 * SY - 0.01, 500 * SX + 0.05, 40 * SY * 1.22, 16, false],
    ["2024", [100, 200, 500, 40], 100 * SX, 200 * SY - 0.01, 500 * SX + 0.05, 40 * SY * 1.22, 16, false],
    ["ABC中", [100, 200, 500, 40], 100 * SX, 200 * SY - 0.01, 500 * SX + 0.05, 40 * SY * 1.22, 14.4, false],
    ["一二三四五六七八九十", [1800, 100, 40, 400], 1800 * SX, 100 * SY - 0.01, 40 * SX + 0.08, 400 * SY + 0.04, 18, true],
    // Five characters and four blanks: the cell is 400 / 5 = 80 px, not 400 / 9, so 80 x 0.5 x 0.9 pt.
    ["一 二 三 四 五", [1800, 100, 100, 400], 1800 * SX, 100 * SY - 0.01, 100 * SX + 0.08, 400 * SY + 0.04, 36, true],
    ["edge", [1915, 1075, 2, 2], 1915 * SX, 1075 * SY - 0.01, 0.1, 0.08, 5, false],
    ["top", [0, 0, 100, 20], 0, 0, 100 * SX + 0.05, 20 * SY * 1.22, 7.2, false],
  ] as const)("%s at %j", (text, [x, y, width, height], ex, ey, ew, eh, font, vertical) => {
    const g = boxGeometry({ x, y, width, height }, PAGE, WIDE, text);
    expect(g.x).toBeCloseTo(ex, 6);
    expect(g.y).toBeCloseTo(ey, 6);
    expect(g.w).toBeCloseTo(ew, 6);
    expect(g.h).toBeCloseTo(eh, 6);
    expect(g.fontSize).toBeCloseTo(font, 6);
    expect(g.vertical).toBe(vertical);
  });

  it("matches the worked values of the Latin line in inches", () => {
    const g = boxGeometry({ x: 100, y: 200, width: 500, height: 40 }, PAGE, WIDE, "Hello");
    expect([g.x, g.y, g.w, g.h].map((v) => v.toFixed(4))).toEqual(["0.6944", "1.3789", "3.5221", "0.3389"]);
  });

  it("stretches a page of another aspect to the slide on each axis separately", () => {
    const g = boxGeometry({ x: 400, y: 300, width: 100, height: 30 }, { width: 800, height: 600 }, WIDE, "x");
    expect(g.x).toBeCloseTo(400 * (13.333 / 800), 6);
    expect(g.y).toBeCloseTo(300 * (7.5 / 600) - 0.01, 6);
    expect(g.fontSize).toBeCloseTo(30 * (7.5 / 600) * 72 * 0.72, 6);
  });
});

describe("text classes", () => {
  it.each([
    ["ABC中", true],
    ["AB中文", false],
    ["123", false],
    ["かな", false],
    ["", false],
    ["Éa", true],
    ["ABCDEFG中文字", true], // exactly 7 of 10
    ["ABCDEF中文字x", true], // 7 of 10 again, Latin last
    ["ABCDEF中文字", false], // 6 of 9
    ["AB㐀㐁", false], // CJK Extension A counts as CJK
  ])("isMostlyLatin(%j) is %s", (text, expected) => {
    expect(isMostlyLatin(text)).toBe(expected);
  });

  it.each([
    ["#1a2b3c", "1A2B3C"],
    [" 00ff00 ", "00FF00"],
    ["abc", "111111"],
    ["#12345", "111111"],
    ["##123456", "111111"],
    ["", "111111"],
    [undefined, "111111"],
    [null, "111111"],
    ["12345G", "111111"],
  ])("normalizeColor(%j) is %s", (value, expected) => {
    expect(normalizeColor(value)).toBe(expected);
  });

  it.each([
    ["1. intro", true],
    ["2) next", true],
    ["3、项目", true],
    ["（4）项目", true],
    ["(5）项目", true],
    ["（6)项目", true],
    ["• point", true],
    ["- point", true],
    ["  12. indented", true],
    ["\u3000· 项目", true],
    ["▪ a", true],
    ["● a", true],
    ["○ a", true],
    ["■ a", true],
    ["□ a", true],
    ["2024年的计划", false],
    ["① 项目", false],
    ["（4 项目", false],
    ["一、总结", false],
  ])("isListItemStart(%j) is %s", (text, expected) => {
    expect(isListItemStart(text)).toBe(expected);
  });

  it.each([
    ["\u33ff", false],
    ["\u3400", true], // first of CJK Extension A
    ["\u4dbf", true],
    ["\u4e00", true],
    ["\u9fff", true],
    ["\ua000", false],
    ["kana かな", false],
  ])("hasCjk(%j) is %s", (text, expected) => {
    expect(hasCjk(text)).toBe(expected);
  });

  it.each([
    [[], 0],
    [[3, 1, 2], 2],
    [[4, 1, 3, 2], 3],
    [[5], 5],
  ])("median(%j) is %d", (values, expected) => {
    expect(median(values)).toBe(expected);
  });

  it.each([
    ["中文", { x: 0, y: 0, width: 40, height: 64 }, true],
    ["中文", { x: 0, y: 0, width: 40, height: 63 }, false],
    ["中 文", { x: 0, y: 0, width: 40, height: 400 }, true],
    ["中", { x: 0, y: 0, width: 40, height: 400 }, false],
    ["ab", { x: 0, y: 0, width: 40, height: 400 }, false],
    ["中文", { x: 0, y: 0, width: 0, height: 2 }, true],
  ])("detectVerticalCjk(%j, %j) is %s", (text, box, expected) => {
    expect(detectVerticalCjk(box, text)).toBe(expected);
  });
});

describe("layoutPage", () => {
  it("has nothing to lay out without a page", () => {
    expect(layoutPage(undefined, PAGE, WIDE)).toEqual([]);
    expect(layoutPage(null, PAGE, WIDE)).toEqual([]);
  });

  it("keeps only lines with text and a confidence of at least 0.25", () => {
    const boxes = layout([
      line("low", 100, 100, 100, 40, { confidence: 0.2499 }),
      line("none", 100, 300, 100, 40, { confidence: undefined }),
      line(" \u3000\u00a0", 100, 500, 100, 40),
      line("kept", 100, 700, 100, 40, { confidence: 0.25 }),
    ]);
    expect(texts(boxes)).toEqual([["kept"]]);
  });

  it("writes one Latin line with its geometry, face, colour and size", () => {
    const [box] = layout([line("Hello", 100, 200, 500, 40, { color: "#ff0000" })]);
    expect(box.options).toEqual({
      x: expect.closeTo(100 * SX, 6),
      y: expect.closeTo(200 * SY - 0.01, 6),
      w: expect.closeTo(500 * SX + 0.05, 6),
      h: expect.closeTo(40 * SY * 1.22, 6),
      fontFace: "Arial",
      fontSize: expect.closeTo(14.4, 6),
      color: "FF0000",
      margin: 0,
      breakLine: false,
      fit: "shrink",
    });
    expect(box.runs).toEqual([
      { text: "Hello", options: { fontFace: "Arial", fontSize: expect.closeTo(14.4, 6), color: "FF0000", breakLine: false } },
    ]);
  });

  it("writes a tall CJK line as vertical text", () => {
    const [box] = layout([line("一二三四五六七八九十", 1800, 100, 40, 400)]);
    expect(box.options).toMatchObject({ vert: "eaVert", valign: "middle", align: "center", fontFace: "PingFang SC" });
    expect(box.options.fontSize).toBeCloseTo(18, 6);
    expect(box.options.w).toBeCloseTo(0.3578, 4);
    expect(box.options.h).toBeCloseTo(2.8178, 4);
  });

  it("joins two Latin words on one line into one box with a space run", () => {
    const boxes = layout([line("world", 330, 102, 150, 38, { color: "00ff00" }), line("Hello", 100, 100, 200, 40)]);
    expect(texts(boxes)).toEqual([["Hello", " ", "world"]]);
    const [box] = boxes;
    // Union box {100, 100, 380, 40}; the size is the upper median of 14.4 and 13.68.
    expect(box.options.x).toBeCloseTo(100 * SX, 6);
    expect(box.options.w).toBeCloseTo(380 * SX + 0.05, 6);
    expect(box.options.h).toBeCloseTo(40 * SY * 1.22, 6);
    expect(box.options.fontSize).toBeCloseTo(14.4, 6);
    expect(box.options.color).toBe("111111");
    expect(box.runs[1].options).toEqual({ fontFace: "Arial", fontSize: expect.closeTo(14.4, 6), color: "00FF00", breakLine: false });
    expect(box.options.vert).toBeUndefined();
  });

  it.each([
    // left text, right text, right box x, expected number of boxes
    ["Hello", "world", 436, 1], // gap 136 = 3.4 r
    ["Hello", "world", 437, 2], // gap 137 > 3.4 r
    ["中文", "文字", 320, 1], // gap 20 = 0.5 r
    ["中文", "文字", 321, 2], // gap 21 > 0.5 r
    ["中文", "world", 330, 2], // a mixed pair only gets 0.5 r
  ])("row tolerance: %s + %s at x %i gives %i box(es)", (left, right, x, count) => {
    const boxes = layout([line(left, 100, 100, 200, 40), line(right, x, 100, 150, 40)]);
    expect(boxes).toHaveLength(count);
  });

  it("gives Latin words of clearly different sizes only the short gap", () => {
    // Centres align, heights differ by 14 px (0.35 r), sizes by 35 %: the 3.4 r gap no longer applies.
    const boxes = layout([line("Hello", 100, 100, 200, 40), line("world", 330, 107, 150, 26)]);
    expect(boxes).toHaveLength(2);
  });

  it("separates two CJK words of one row without a space and a CJK word from a Latin one with a space", () => {
    const [cjk] = layout([line("中文", 100, 100, 200, 40), line("文字", 310, 100, 200, 40)]);
    expect(texts([cjk])).toEqual([["中文", "文字"]]);
    expect(cjk.options.fontFace).toBe("PingFang SC");

    const [mixed] = layout([line("中文", 100, 100, 200, 40), line("ABC", 310, 100, 200, 40, { color: "#0000ff" })]);
    expect(texts([mixed])).toEqual([["中文", " ", "ABC"]]);
    expect(mixed.runs.map((run) => [run.options.fontFace, run.options.color])).toEqual([
      ["PingFang SC", "111111"],
      ["Arial", "0000FF"],
      ["Arial", "0000FF"],
    ]);
  });

  it("orders the boxes top to bottom, then left to right", () => {
    const boxes = layout([line("third", 100, 600, 200, 40), line("second", 900, 100, 200, 40), line("first", 100, 100, 200, 40)]);
    expect(texts(boxes)).toEqual([["first"], ["second"], ["third"]]);
  });

  it.each([
    ["a paragraph of three lines takes their median size", "第二行文字", [600, 580, 300], [16, 16, 16]],
    ["rows narrower than 5 r keep their own sizes", "第二行文字", [150, 140, 130], [16, 16.8, 15.2]],
    ["a list item starts a new paragraph", "1. 第二行", [600, 580, 300], [16, 16.8, 16.8]],
  ] as const)("paragraph fonts: %s", (_name, second, widths, expected) => {
    const boxes = layout(paragraphLines(second, [...widths]));
    expect(sizes(boxes)).toEqual(expected);
    expect(boxes.every((box) => box.runs.every((run) => run.options.fontSize === box.options.fontSize))).toBe(true);
  });

  it("leaves mostly Latin lines out of paragraph normalisation", () => {
    const boxes = layout([line("First line", 100, 100, 600, 40), line("Second line", 100, 150, 580, 42)]);
    expect(sizes(boxes)).toEqual([14.4, 15.12]);
  });

  it.each([
    ["an empty runs list", { runs: [] }, [["whole line"]], ["111111"]],
    ["runs with empty text only", { runs: [{ text: "" }, { text: "" }] }, [["whole line"]], ["111111"]],
    [
      "runs without a colour take the line's",
      { color: "#abcdef", runs: [{ text: "whole " }, { text: "" }, { text: " " }, { text: "line", color: "123456" }] },
      [["whole ", " ", "line"]],
      ["ABCDEF", "ABCDEF", "123456"],
    ],
  ] as const)("runs: %s", (_name, extra, expectedTexts, expectedColors) => {
    const boxes = layout([line("whole line", 100, 100, 400, 40, extra as unknown as Partial<OcrLine>)]);
    expect(texts(boxes)).toEqual(expectedTexts);
    expect(boxes[0].runs.map((run) => run.options.color)).toEqual(expectedColors);
  });

  it("gives one box per line when every box has height 0", () => {
    const boxes = layout([line("one", 100, 100, 200, 0), line("two", 310, 100, 200, 0)]);
    expect(texts(boxes)).toEqual([["one"], ["two"]]);
  });

  it("scales a page without width and height with the image's natural size", () => {
    const withSize = layout([line("Hello", 100, 200, 500, 40)]);
    const without = layoutPage({ lines: [line("Hello", 100, 200, 500, 40)] }, PAGE, WIDE);
    const zero = layoutPage({ width: 0, height: 0, lines: [line("Hello", 100, 200, 500, 40)] }, PAGE, WIDE);
    expect(without).toEqual(withSize);
    expect(zero).toEqual(withSize);
  });

  it.each([
    ["a line without text", [{ confidence: 0.9, boundingBox: { x: 0, y: 0, width: 1, height: 1 } }]],
    ["a kept line without a box", [{ content: "x", confidence: 0.9 }]],
    ["a kept line with a partial box", [{ content: "x", confidence: 0.9, boundingBox: { x: 0, y: 0, width: 1 } }]],
    ["a run without text", [{ content: "x", confidence: 0.9, boundingBox: { x: 0, y: 0, width: 1, height: 1 }, runs: [{ color: "000000" }] }]],
  ])("fails on %s", (_name, lines) => {
    expect(() => layoutPage({ lines: lines as unknown as OcrLine[] }, PAGE, WIDE)).toThrow(Error);
  });

  it("does not need a box on a line that is left out", () => {
    const lines = [{ content: "x", confidence: 0.1 }] as unknown as OcrLine[];
    expect(layoutPage({ lines }, PAGE, WIDE)).toEqual([]);
  });
});

// Rows and paragraphs tested against their limits, in pixels, with the row height r given.
// Each limit is met exactly in one case and passed by half a pixel in the next.
function item(content: string, [x, y, width, height]: readonly number[], fontSize = 0.4 * height): LineItem {
  const geometry = { x: 0, y: 0, w: 0, h: 0 };
  return {
    line: { content, confidence: 0.9, boundingBox: { x, y, width, height } },
    ...geometry,
    fontSize,
    isVerticalCjk: false,
    normalizedFontSize: fontSize,
  };
}

function row(text: string, [x, y, width, height]: readonly number[], fontSize = 0.4 * height): TextRow {
  return { items: [item(text, [x, y, width, height], fontSize)], box: { x, y, width, height }, text, fontSize };
}

describe("canJoinRow", () => {
  // r = 40: centres at most 18 apart, heights at most 18 apart, gap 136 for a Latin pair of
  // sizes at most 32 % apart, else 20. Row {100, 100, 200, 40}, centre 120.
  it.each([
    ["centres 18 apart", "中文", "文字", [150, 118, 200, 40], 16, 16, true],
    ["centres 18.5 apart", "中文", "文字", [150, 118.5, 200, 40], 16, 16, false],
    ["heights 18 apart", "中文", "文字", [150, 91, 200, 58], 16, 16, true],
    ["heights 18.5 apart", "中文", "文字", [150, 90.75, 200, 58.5], 16, 16, false],
    ["a Latin pair 32 % apart in size, gap 100", "Hello", "world", [400, 100, 150, 40], 25, 17, true],
    ["a Latin pair 33 % apart in size, gap 100", "Hello", "world", [400, 100, 150, 40], 25, 16.75, false],
  ] as const)("%s: %s", (_name, rowText, itemText, box, rowFont, itemFont, expected) => {
    expect(canJoinRow(row(rowText, [100, 100, 200, 40], rowFont), item(itemText, box, itemFont), 40)).toBe(expected);
  });
});

describe("continuesParagraph", () => {
  // Upper row {100, 100, 600, 40} unless given; r = 40 unless given: gap between -14 and 36,
  // heights at most 14 apart, left edges at most 32 apart unless indented by less than 100,
  // overlap at least 0.45 of the narrower row, not both rows narrower than 200.
  it.each([
    ["the plain case", [100, 100, 600, 40], [100, 150, 600, 40], 40, true],
    ["a top 18 below the upper top (0.45 of its height)", [100, 100, 600, 40], [100, 118, 600, 40], 100, false],
    ["a top 18.5 below the upper top", [100, 100, 600, 40], [100, 118.5, 600, 40], 100, true],
    ["a gap of 36 (0.9 r)", [100, 100, 600, 40], [100, 176, 600, 40], 40, true],
    ["a gap of 36.5", [100, 100, 600, 40], [100, 176.5, 600, 40], 40, false],
    ["a gap of -14 (-0.35 r)", [100, 100, 600, 40], [100, 126, 600, 40], 40, true],
    ["a gap of -14.5", [100, 100, 600, 40], [100, 125.5, 600, 40], 40, false],
    ["heights 14 apart (0.35 r)", [100, 100, 600, 40], [100, 150, 600, 54], 40, true],
    ["heights 14.5 apart", [100, 100, 600, 40], [100, 150, 600, 54.5], 40, false],
    ["an indent of 99.5", [100, 100, 600, 40], [199.5, 150, 600, 40], 40, true],
    ["an indent of 100 (2.5 r)", [100, 100, 600, 40], [200, 150, 600, 40], 40, false],
    ["left edges 32 apart, the lower to the left", [200, 100, 600, 40], [168, 150, 600, 40], 40, true],
    ["left edges 32.5 apart, the lower to the left", [200, 100, 600, 40], [167.5, 150, 600, 40], 40, false],
    ["the lower row 50 to the left (no indent)", [200, 100, 600, 40], [150, 150, 600, 40], 40, false],
    ["an overlap of 0.45 of the narrower row", [100, 100, 100, 40], [155, 150, 600, 40], 40, true],
    ["an overlap of 0.445 of the narrower row", [100, 100, 100, 40], [155.5, 150, 600, 40], 40, false],
    ["one row 200 wide (5 r), one 199", [100, 100, 200, 40], [100, 150, 199, 40], 40, true],
    ["both rows 199 wide", [100, 100, 199, 40], [100, 150, 199, 40], 40, false],
  ] as const)("%s", (_name, above, below, r, expected) => {
    expect(continuesParagraph(row("第一行文字", above), row("第二行文字", below), r)).toBe(expected);
  });
});

describe("layoutPage, further cases", () => {
  it("takes each side of the page size from the OCR page when it is there, else from the image", () => {
    const lines = [line("Hello", 100, 200, 500, 40)];
    // 960 x 540 px on 13.333 x 7.5 in: 7.5 / 540 in per px vertically, so 40 px give 28.8 pt.
    const [half] = layoutPage({ width: 960, height: 540, lines }, PAGE, WIDE);
    expect(half.options.x).toBeCloseTo(100 * (13.333 / 960), 6);
    expect(half.options.y).toBeCloseTo(200 * (7.5 / 540) - 0.01, 6);
    expect(half.options.fontSize).toBeCloseTo(28.8, 6);
    const [widthOnly] = layoutPage({ width: 960, lines }, PAGE, WIDE);
    expect(widthOnly.options.x).toBeCloseTo(100 * (13.333 / 960), 6);
    expect(widthOnly.options.fontSize).toBeCloseTo(14.4, 6);
  });

  it("puts a space between a Latin word and the CJK word after it", () => {
    const [box] = layout([line("ABC", 100, 100, 200, 40), line("中文", 310, 100, 200, 40, { color: "#00aa00" })]);
    expect(texts([box])).toEqual([["ABC", " ", "中文"]]);
    expect(box.runs[1].options).toEqual({ fontFace: "Arial", fontSize: expect.closeTo(16, 6), color: "00AA00", breakLine: false });
    expect(box.options.fontFace).toBe("PingFang SC");
  });

  it("measures the paragraph rule by the heights of the lines that are not mostly Latin", () => {
    // With the four short Latin lines counted, r would be 10 and the 10 px gaps too wide.
    const latin = [0, 1, 2, 3].map((i) => line(`note ${i}`, 1000, 600 + 100 * i, 100, 10));
    const boxes = layout([...paragraphLines("第二行文字", [600, 580, 300]), ...latin]);
    expect(sizes(boxes.slice(0, 3))).toEqual([16, 16, 16]);
  });

  it("writes a row of several items at their paragraph size", () => {
    // Row 1 holds two lines of 42 px (16.8 pt each); the paragraph's median size is 16 pt.
    const boxes = layout([
      line("第一行", 100, 100, 300, 42),
      line("文字", 410, 100, 190, 42),
      line("第二行文字", 100, 152, 580, 40),
      line("第三行文字", 100, 202, 300, 38),
    ]);
    expect(texts(boxes)).toEqual([["第一行", "文字"], ["第二行文字"], ["第三行文字"]]);
    expect(sizes(boxes)).toEqual([16, 16, 16]);
  });
});
