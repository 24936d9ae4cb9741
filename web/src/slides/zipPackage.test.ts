import JSZip from "jszip";
import { describe, expect, it } from "vitest";

import { crc32, writeZip } from "./zipPackage";

describe("writeZip", () => {
  it("writes entries that a ZIP reader takes back whole, every one DEFLATE at its own level", async () => {
    const noise = new Uint8Array(200_000);
    for (let i = 0; i < noise.length; i += 1) noise[i] = (i * 2654435761) >>> 24;
    const text = new TextEncoder().encode("<p:sld>".repeat(5000));
    const entries = [
      { name: "[Content_Types].xml", bytes: text, level: 6 as const },
      { name: "ppt/media/image-1-1.png", bytes: noise, level: 0 as const },
      { name: "ppt/media/image-2-1.png", bytes: noise, level: 1 as const },
      { name: "docs/naïve.xml", bytes: new Uint8Array(), level: 6 as const },
    ];
    const archive = writeZip(entries, new Date(2026, 11, 17, 9, 30, 42));
    const zip = await JSZip.loadAsync(archive, { checkCRC32: true });
    expect(Object.keys(zip.files)).toEqual(entries.map((entry) => entry.name));
    for (const entry of entries) {
      const file = zip.file(entry.name)!;
      const back = await file.async("uint8array");
      expect(back.length).toBe(entry.bytes.length);
      expect(back.every((byte, i) => byte === entry.bytes[i])).toBe(true);
      expect(file.date.getMinutes()).toBe(30);
    }
    // Central directory: method 8 everywhere; the stored-block stream is barely larger than its bytes.
    const view = new DataView(archive.buffer);
    let at = view.getUint32(archive.length - 6, true);
    const methods: number[] = [];
    const sizes: number[] = [];
    for (let i = 0; i < entries.length; i += 1) {
      methods.push(view.getUint16(at + 10, true));
      sizes.push(view.getUint32(at + 20, true));
      at += 46 + view.getUint16(at + 28, true);
    }
    expect(methods).toEqual([8, 8, 8, 8]);
    expect(sizes[0]).toBeLessThan(text.length / 10);
    expect(sizes[1]).toBeGreaterThanOrEqual(noise.length);
    expect(sizes[1]).toBeLessThan(noise.length + 100);
  });

  it("computes the standard CRC-32", () => {
    expect(crc32(new TextEncoder().encode("123456789"))).toBe(0xcbf43926);
    expect(crc32(new Uint8Array())).toBe(0);
  });
});
