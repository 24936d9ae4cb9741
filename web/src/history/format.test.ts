import { describe, expect, it } from "vitest";
import { formatFileSize, formatModifiedTime } from "./format";

describe("formatFileSize", () => {
  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [1075, "1.0 KB"],
    [1076, "1.1 KB"],
    [1_048_575, "1024.0 KB"],
    [1_048_576, "1.0 MB"],
    [1_572_864, "1.5 MB"],
    [5 * 1024 ** 3, "5120.0 MB"],
  ])("%i bytes read %s", (bytes, text) => {
    expect(formatFileSize(bytes)).toBe(text);
  });
});

describe("formatModifiedTime", () => {
  it("reads Unknown for a time that could not be read", () => {
    expect(formatModifiedTime(0)).toBe("Unknown");
  });

  it("gives the medium date and short time of the locale", () => {
    const ms = Date.UTC(2026, 11, 17, 9, 5);
    const expected = new Intl.DateTimeFormat(undefined, { dateStyle: "medium", timeStyle: "short" }).format(new Date(ms));
    expect(formatModifiedTime(ms)).toBe(expected);
    expect(expected).toMatch(/2026/);
  });
});
