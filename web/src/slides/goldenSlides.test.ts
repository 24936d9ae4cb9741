// @vitest-environment jsdom
// The slide parts the writer makes from fixed answers, byte for byte as the writer made them before
// its performance work (the expected files were written by that build). A change here is a change
// of every presentation users get: make it on purpose, and write the files anew.
import JSZip from "jszip";
import { expect, it } from "vitest";

import answers from "./fixtures/golden-answers.json";
import { buildPresentation } from "./presentation";
import type { ImageSize, OcrResult } from "./types";

const expected = import.meta.glob<string>("./fixtures/golden-slides/*", { query: "?raw", import: "default", eager: true });
const SLIDE_PARTS = /^ppt\/(slides\/(_rels\/)?slide\d+\.xml(\.rels)?|notesSlides\/notesSlide\d+\.xml)$/;

it("writes the same slide, slide relationship and notes parts as before", async () => {
  const pages = answers as unknown as { name: string; size: ImageSize; answer: OcrResult }[];
  const files = pages.map((page) => new File([new Uint8Array(8)], page.name, { type: "image/png" }));
  const sizes = new Map(files.map((file, index) => [file, pages[index].size]));
  const built = await buildPresentation(files, pages.map((page) => page.answer), null, {
    measureImage: async (file) => sizes.get(file)!,
  });

  const zip = await JSZip.loadAsync(await built.blob.arrayBuffer());
  const written = new Map<string, string>();
  for (const name of Object.keys(zip.files).filter((entry) => SLIDE_PARTS.test(entry))) {
    written.set(name.split("/").pop()!, await zip.file(name)!.async("string"));
  }
  const wanted = new Map(Object.entries(expected).map(([path, text]) => [path.split("/").pop()!, text]));
  expect([...written.keys()].sort()).toEqual([...wanted.keys()].sort());
  for (const [name, text] of wanted) expect(written.get(name), name).toBe(text);
});
