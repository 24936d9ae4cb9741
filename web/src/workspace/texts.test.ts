import { describe, expect, it } from "vitest";
import { convertedSlidesText, fileNameOfPath, loadedPagesText, renderPercent, withPptxExtension } from "./texts";

describe("workspace texts", () => {
  it("shows 31, 53, 74 and 95 while a 4-page PDF renders", () => {
    expect([1, 2, 3, 4].map((page) => renderPercent(page, 4))).toEqual([31, 53, 74, 95]);
  });

  it.each([
    [1, 1, 95],
    [1, 2, 53],
    [1, 10, 19],
    [1, 3, 38],
    [2, 3, 67],
    [1, 170, 11],
  ])("page %i of %i shows %i%%", (page, count, percent) => {
    expect(renderPercent(page, count)).toBe(percent);
  });

  it.each([
    [1, "Loaded 1 page from PDF", "Converted 1 slide"],
    [2, "Loaded 2 pages from PDF", "Converted 2 slides"],
    [0, "Loaded 0 page from PDF", "Converted 0 slide"],
  ])("counts %i in its texts", (count, loaded, converted) => {
    expect(loadedPagesText(count)).toBe(loaded);
    expect(convertedSlidesText(count)).toBe(converted);
  });

  it.each([
    ["/home/me/Decks/final deck.pptx", "final deck.pptx"],
    ["slides.pptx", "slides.pptx"],
    ["/tmp/folder/", ""],
  ])("names %s after its last slash", (path, name) => {
    expect(fileNameOfPath(path)).toBe(name);
  });

  it.each([
    ["/home/me/deck", "/home/me/deck.pptx"],
    ["/home/me/final deck.pptx", "/home/me/final deck.pptx"],
    ["/home/me/deck.PPTX", "/home/me/deck.PPTX"],
    ["/home/me/notes.v2", "/home/me/notes.v2"],
    ["/home/my.folder/deck", "/home/my.folder/deck.pptx"],
    ["/home/me/.deck", "/home/me/.deck.pptx"],
  ])("saves %s as %s", (chosen, written) => {
    expect(withPptxExtension(chosen)).toBe(written);
  });
});
