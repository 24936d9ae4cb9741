import { describe, expect, it } from "vitest";
import { naturalCompare, sortFilesByName } from "./naturalSort";

const named = (...names: string[]) => names.map((name, index) => ({ name, index }));

describe("natural sort", () => {
  it("orders runs of digits by value and ignores case", () => {
    const sorted = sortFilesByName(named("slide10.png", "slide2.png", "Slide1.png"));
    expect(sorted.map((file) => file.name)).toEqual(["Slide1.png", "slide2.png", "slide10.png"]);
  });

  it("orders PDF page names past 999", () => {
    const sorted = sortFilesByName(named("r_page_1000.png", "r_page_999.png", "r_page_010.png", "r_page_002.png"));
    expect(sorted.map((file) => file.name)).toEqual(["r_page_002.png", "r_page_010.png", "r_page_999.png", "r_page_1000.png"]);
  });

  it("keeps names that compare equal in the order they came", () => {
    const sorted = sortFilesByName(named("B.png", "a.png", "b.png", "A.png", "é.png", "e.png"));
    expect(sorted.map((file) => file.index)).toEqual([1, 3, 0, 2, 4, 5]);
  });

  it("does not reorder the given list", () => {
    const input = named("2.png", "1.png");
    sortFilesByName(input);
    expect(input.map((file) => file.name)).toEqual(["2.png", "1.png"]);
  });

  it.each([
    ["a", "A", 0],
    ["é", "e", 0],
    ["x9", "x10", -1],
    ["x10", "x9", 1],
  ])("compares %s with %s as %i", (a, b, sign) => {
    expect(Math.sign(naturalCompare(a, b))).toBe(sign);
  });
});
