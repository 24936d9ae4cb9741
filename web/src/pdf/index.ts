// The PDF rasteriser: one PNG page file per PDF page.
export * from "./rasterizer";
