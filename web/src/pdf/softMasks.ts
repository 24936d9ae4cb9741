// Soft masks on a canvas without `filter`.
//
// The PDF library applies a luminosity soft mask (and an alpha mask with a transfer function) by
// drawing the mask over the masked drawing with "destination-in" through an SVG filter set as the
// 2D context's `filter`; the filter turns the mask's brightness into alpha. This web view's 2D
// canvas has no `filter`: the assignment does nothing, the mask's own alpha is used instead, and a
// luminosity mask is opaque throughout, so soft shadows and fading header bars come out as solid
// slabs. Handed to the library as its canvas and filter factories, the classes here name the masks
// and do the filter's arithmetic on the mask's pixels before it is drawn.

import type { RasterCanvas } from "./rasterizer";

export type MaskKind = "alpha" | "luminosity";

interface MaskFilter {
  kind: MaskKind;
  /** The mask's transfer function, sampled at 256 points (0-255), or none. */
  map: Uint8Array | null;
}

const FILTER_NAME_PREFIX = "vornelda-soft-mask-";
// Every filter named so far; the library asks for a few per document and caches them itself.
const filtersByKey = new Map<string, string>();
const filtersByName = new Map<string, MaskFilter>();

function nameFilter(kind: MaskKind, map: ArrayLike<number> | null | undefined): string {
  const table = map ? Uint8Array.from(map) : null;
  const key = `${kind}:${table ? table.join(",") : ""}`;
  let name = filtersByKey.get(key);
  if (!name) {
    name = `${FILTER_NAME_PREFIX}${filtersByKey.size}`;
    filtersByKey.set(key, name);
    filtersByName.set(name, { kind, map: table });
  }
  return name;
}

/** The library's filter factory: soft masks get names the contexts below understand; the other
 *  filters (transfer functions, high-contrast display) are left out, as they are without filters. */
export class SoftMaskFilterFactory {
  constructor(_options?: unknown) {}
  addFilter(): string {
    return "none";
  }
  addHCMFilter(): string {
    return "none";
  }
  addAlphaFilter(map: ArrayLike<number>): string {
    return nameFilter("alpha", map);
  }
  addLuminosityFilter(map: ArrayLike<number> | null): string {
    return nameFilter("luminosity", map);
  }
  addHighlightHCMFilter(): string {
    return "none";
  }
  destroy(): void {}
}

/** Replaces the pixels' alpha as the mask filter would: the luminosity (weights as the library's
 *  own filter uses) or the alpha itself, through the transfer function when there is one. */
export function applyMaskFilter(pixels: Uint8ClampedArray, kind: MaskKind, map: Uint8Array | null): void {
  for (let i = 0; i < pixels.length; i += 4) {
    let value =
      kind === "luminosity"
        ? Math.round(0.3 * pixels[i] + 0.59 * pixels[i + 1] + 0.11 * pixels[i + 2])
        : pixels[i + 3];
    if (map) value = map[value];
    pixels[i] = 0;
    pixels[i + 1] = 0;
    pixels[i + 2] = 0;
    pixels[i + 3] = value;
  }
}

interface PixelContext {
  getImageData(sx: number, sy: number, sw: number, sh: number): { data: Uint8ClampedArray };
  putImageData(image: unknown, dx: number, dy: number): void;
  drawImage(...args: unknown[]): void;
  save(): void;
  restore(): void;
}

/** Gives a context a `filter` that knows the soft-mask names: it follows save and restore like the
 *  real one, and a masked drawImage of a canvas draws the filtered mask. Left alone when the
 *  context has a `filter` of its own. */
export function withSoftMaskFilter<T>(context: T, createCanvas: () => RasterCanvas): T {
  if (!context || "filter" in (context as object)) return context;
  const ctx = context as unknown as PixelContext;
  const saved: string[] = [];
  let filter = "none";
  const save = ctx.save.bind(ctx);
  const restore = ctx.restore.bind(ctx);
  const drawImage = ctx.drawImage.bind(ctx);
  Object.defineProperty(ctx, "filter", {
    configurable: true,
    get: () => filter,
    set: (value: unknown) => {
      filter = String(value);
    },
  });
  ctx.save = () => {
    saved.push(filter);
    save();
  };
  ctx.restore = () => {
    if (saved.length > 0) filter = saved.pop() as string;
    restore();
  };
  ctx.drawImage = (...args: unknown[]) => {
    const mask = filtersByName.get(filter);
    const source = args[0] as { getContext?: (kind: "2d") => PixelContext | null } | undefined;
    const sourceContext = mask && args.length === 9 ? source?.getContext?.("2d") : null;
    if (!mask || !sourceContext) {
      drawImage(...args);
      return;
    }
    const [sx, sy, sw, sh, dx, dy, dw, dh] = args.slice(1) as number[];
    const width = Math.max(1, Math.ceil(sw));
    const height = Math.max(1, Math.ceil(sh));
    const image = sourceContext.getImageData(sx, sy, width, height);
    applyMaskFilter(image.data, mask.kind, mask.map);
    const filtered = createCanvas();
    filtered.width = width;
    filtered.height = height;
    const filteredContext = filtered.getContext("2d") as unknown as PixelContext | null;
    if (!filteredContext) {
      drawImage(...args);
      return;
    }
    filteredContext.putImageData(image, 0, 0);
    drawImage(filtered, 0, 0, sw, sh, dx, dy, dw, dh);
    filtered.width = 0;
    filtered.height = 0;
  };
  return context;
}

interface CanvasAndContext {
  canvas: RasterCanvas | null;
  context: unknown;
}

/** The library's canvas factory for its scratch canvases (soft-mask layers among them), made by
 *  the rasteriser's own canvas maker and given the soft-mask filter. */
export function softMaskCanvasFactory(createCanvas: () => RasterCanvas) {
  return class SoftMaskCanvasFactory {
    constructor(_options?: unknown) {}

    create(width: number, height: number): CanvasAndContext {
      if (width <= 0 || height <= 0) throw new Error("Invalid canvas size");
      const canvas = createCanvas();
      canvas.width = width;
      canvas.height = height;
      const context = canvas.getContext("2d", { willReadFrequently: true });
      return { canvas, context: withSoftMaskFilter(context, createCanvas) };
    }

    reset(entry: CanvasAndContext, width: number, height: number): void {
      if (!entry.canvas) throw new Error("Canvas is not specified");
      if (width <= 0 || height <= 0) throw new Error("Invalid canvas size");
      entry.canvas.width = width;
      entry.canvas.height = height;
    }

    destroy(entry: CanvasAndContext): void {
      if (!entry.canvas) throw new Error("Canvas is not specified");
      entry.canvas.width = 0;
      entry.canvas.height = 0;
      entry.canvas = null;
      entry.context = null;
    }
  };
}
