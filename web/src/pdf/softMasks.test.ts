import { describe, expect, it } from "vitest";

import { SoftMaskFilterFactory, applyMaskFilter, withSoftMaskFilter } from "./softMasks";
import type { RasterCanvas } from "./rasterizer";

describe("applyMaskFilter", () => {
  const invert = Uint8Array.from({ length: 256 }, (_, i) => 255 - i);
  it.each([
    ["luminosity", null, [200, 100, 50, 255], 125],
    ["luminosity of a transparent pixel", null, [0, 0, 0, 0], 0],
    ["luminosity through a transfer function", invert, [200, 100, 50, 255], 130],
    ["alpha", null, [10, 20, 30, 77], 77],
    ["alpha through a transfer function", invert, [10, 20, 30, 77], 178],
  ] as const)("%s", (name, map, pixel, alpha) => {
    const pixels = Uint8ClampedArray.from(pixel);
    applyMaskFilter(pixels, name.startsWith("alpha") ? "alpha" : "luminosity", map);
    expect([...pixels]).toEqual([0, 0, 0, alpha]);
  });
});

describe("withSoftMaskFilter", () => {
  function recordingContext() {
    const drawn: unknown[] = [];
    const context = {
      save: () => undefined,
      restore: () => undefined,
      drawImage: (...args: unknown[]) => drawn.push(args[0]),
      getImageData: (_x: number, _y: number, w: number, h: number) => ({ data: new Uint8ClampedArray(w * h * 4) }),
      putImageData: () => undefined,
    };
    return { context, drawn };
  }
  const maskCanvas = () => ({ width: 0, height: 0, getContext: () => recordingContext().context }) as unknown as RasterCanvas;

  it("draws the filtered mask only while the filter is set, and restore brings the old filter back", () => {
    const { context, drawn } = recordingContext();
    const filtered = withSoftMaskFilter(context, maskCanvas) as typeof context & { filter: string };
    const source = { getContext: () => recordingContext().context };
    const luminosity = new SoftMaskFilterFactory().addLuminosityFilter(null);

    filtered.save();
    filtered.filter = luminosity;
    filtered.drawImage(source, 0, 0, 4, 4, 0, 0, 4, 4);
    filtered.restore();
    filtered.drawImage(source, 0, 0, 4, 4, 0, 0, 4, 4);

    expect(filtered.filter).toBe("none");
    expect(drawn).toHaveLength(2);
    expect(drawn[0]).not.toBe(source);
    expect(drawn[1]).toBe(source);
  });

  it("leaves a context that has filters of its own alone", () => {
    const context = { filter: "none", drawImage: () => undefined };
    const before = context.drawImage;
    withSoftMaskFilter(context, maskCanvas);
    expect(context.drawImage).toBe(before);
  });
});
