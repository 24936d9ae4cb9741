import { describe, expect, it } from "vitest";

import { imageSizeFromHeader } from "./imageHeader";

function u32(value: number): number[] {
  return [(value >>> 24) & 255, (value >>> 16) & 255, (value >>> 8) & 255, value & 255];
}
function u16(value: number): number[] {
  return [(value >>> 8) & 255, value & 255];
}
function bytesOf(text: string): number[] {
  return [...text].map((c) => c.charCodeAt(0));
}

/** A PNG chunk; the CRC is not checked by the header reader, so it is left zero. */
function chunk(type: string, data: number[] = []): number[] {
  return [...u32(data.length), ...bytesOf(type), ...data, 0, 0, 0, 0];
}

function png(width: number, height: number, before: number[][] = []): Uint8Array {
  const ihdr = chunk("IHDR", [...u32(width), ...u32(height), 8, 2, 0, 0, 0]);
  return Uint8Array.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, ...ihdr, ...before.flat(),
    ...chunk("IDAT", [1, 2, 3]), ...chunk("IEND")]);
}

/** A JPEG segment with its length. */
function segment(marker: number, data: number[]): number[] {
  return [0xff, marker, ...u16(data.length + 2), ...data];
}
function frame(marker: number, width: number, height: number): number[] {
  return segment(marker, [8, ...u16(height), ...u16(width), 1, 1, 0x11, 0]);
}
function jpeg(...segments: number[][]): Uint8Array {
  return Uint8Array.from([0xff, 0xd8, ...segments.flat(), 0xff, 0xda, 0, 2, 0xff, 0xd9]);
}
const JFIF = segment(0xe0, [...bytesOf("JFIF"), 0, 1, 1, 0, 0, 1, 0, 1, 0, 0]);
const TABLES = segment(0xc4, [0, ...new Array(16).fill(0)]);

describe("imageSizeFromHeader", () => {
  it.each([
    ["a PNG", png(1920, 1080), { width: 1920, height: 1080 }],
    ["a PNG with other chunks before its data", png(800, 600, [chunk("sRGB", [0]), chunk("pHYs", new Array(9).fill(0))]),
      { width: 800, height: 600 }],
    ["a baseline JPEG", jpeg(JFIF, frame(0xc0, 1024, 768)), { width: 1024, height: 768 }],
    ["a progressive JPEG after its tables", jpeg(JFIF, TABLES, frame(0xc2, 640, 480)), { width: 640, height: 480 }],
    ["a JPEG with fill bytes between segments", jpeg(JFIF, [0xff, 0xff], frame(0xc1, 300, 200)), { width: 300, height: 200 }],
  ])("reads %s", (_name, bytes, expected) => {
    expect(imageSizeFromHeader(bytes)).toEqual(expected);
  });

  it.each([
    ["a PNG with an orientation chunk", png(1920, 1080, [chunk("eXIf", [0x4d, 0x4d])])],
    ["a PNG of zero width", png(0, 1080)],
    ["a PNG cut before its data", png(1920, 1080).subarray(0, 40)],
    ["a JPEG with Exif (it may be rotated when decoded)",
      jpeg(segment(0xe1, [...bytesOf("Exif"), 0, 0, 0x4d, 0x4d]), frame(0xc0, 1024, 768))],
    ["a JPEG whose scan comes before any frame", jpeg(JFIF)],
    ["a JPEG cut inside its frame", jpeg(JFIF, frame(0xc0, 1024, 768)).subarray(0, 24)],
    ["a GIF", Uint8Array.from(bytesOf("GIF89a\x10\x00\x10\x00"))],
    ["a WebP", Uint8Array.from(bytesOf("RIFF\x00\x00\x00\x00WEBPVP8 "))],
    ["nothing", new Uint8Array()],
  ])("leaves %s to decoding", (_name, bytes) => {
    expect(imageSizeFromHeader(bytes)).toBeNull();
  });
});
