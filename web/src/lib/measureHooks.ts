// Only when the web view is driven by WebDriver (the native side enables that with its
// --automation flag): the benchmark reaches the presentation writer and the PDF rasteriser from
// its scripts, to time the writer alone in the same page as a conversion and one page's
// recognition as the workspace makes it. A normal run never
// exposes them.
import { renderPdfPages } from "../pdf/rasterizer";
import { buildPresentation } from "../slides/presentation";
import { recognizeFile } from "../workspace/conversion";

export interface MeasureHooks {
  buildPresentation: typeof buildPresentation;
  renderPdfPages: typeof renderPdfPages;
  recognizeFile: typeof recognizeFile;
}

declare global {
  interface Window {
    vornelda_measure?: MeasureHooks;
  }
}

export function installMeasureHooks(target: Window): void {
  if (typeof navigator === "undefined" || navigator.webdriver !== true) return;
  target.vornelda_measure = { buildPresentation, renderPdfPages, recognizeFile };
}
