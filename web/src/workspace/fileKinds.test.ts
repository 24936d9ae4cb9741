import { describe, expect, it } from "vitest";
import { filterAccepted, isImageFile } from "./fileKinds";

const file = (name: string, type = "") => new File(["x"], name, { type });

describe("file kinds", () => {
  it.each([
    ["photo.PNG", "", true],
    ["scan.jpeg", "", true],
    ["page.bmp", "", true],
    ["clip.gif", "image/gif", true],
    ["notes.txt", "text/plain", false],
    ["deck.pdf", "application/pdf", false],
    ["webp", "", false],
  ])("%s (type %s) is an image: %s", (name, type, expected) => {
    expect(isImageFile(file(name, type))).toBe(expected);
  });

  it.each([
    [".png,.jpg,.jpeg,.webp,.bmp", ["a.gif", "b.PNG", "c.pdf", "d.jpeg"], ["b.PNG", "d.jpeg"]],
    [" .pdf ", ["one.png", "two.PDF"], ["two.PDF"]],
    [undefined, ["a.gif", "b.txt"], ["a.gif", "b.txt"]],
    ["", ["a.gif"], ["a.gif"]],
    [".pdf", ["x.pdf.png"], []],
  ])("accept %s keeps the right files", (accept, names, kept) => {
    expect(filterAccepted(names.map((name) => file(name)), accept).map((f) => f.name)).toEqual(kept);
  });
});
