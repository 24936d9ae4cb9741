export function pluralSuffix(count: number): string {
  return count > 1 ? "s" : "";
}

export function loadedPagesText(count: number): string {
  return `Loaded ${count} page${pluralSuffix(count)} from PDF`;
}

export function convertedSlidesText(count: number): string {
  return `Converted ${count} slide${pluralSuffix(count)}`;
}

/** Import percent shown before page i of n renders: 10 to 95. */
export function renderPercent(page: number, pageCount: number): number {
  // One division of whole numbers keeps an exact half exact, so it rounds up as it should.
  return 10 + Math.round((page * 85) / pageCount);
}

/** The name after the last "/" of a path. */
export function fileNameOfPath(path: string): string {
  return path.slice(path.lastIndexOf("/") + 1);
}

/** A chosen save path whose file name has no extension gets ".pptx"; any other is kept as typed. */
export function withPptxExtension(path: string): string {
  const name = fileNameOfPath(path);
  return name.lastIndexOf(".") > 0 ? path : `${path}.pptx`;
}
