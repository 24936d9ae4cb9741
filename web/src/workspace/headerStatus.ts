import type { SetupProgress } from "../engine/types";

export type ConversionState = "idle" | "processing" | "done" | "error";

export interface HeaderInputs {
  importing: boolean;
  importMessage: string;
  conversionState: ConversionState;
  progressMessage: string | null;
  shownProgress: SetupProgress | null;
  ready: boolean;
  engineBusy: boolean;
  engineMessage: string;
}

export type DotTone = "destructive" | "primary" | "emerald" | "amber";

/** The LaMa install reports progress too, but the workspace never shows it. */
export function shownSetupProgress(progress: SetupProgress | null): SetupProgress | null {
  return progress && progress.phase !== "lama" ? progress : null;
}

/** The header's status text, or null when there is no status block. */
export function headerStatusText(inputs: HeaderInputs): string | null {
  if (inputs.importing) return inputs.importMessage;
  switch (inputs.conversionState) {
    case "processing":
      return inputs.progressMessage ?? "";
    case "done":
      return "PowerPoint is ready";
    case "error":
      return inputs.progressMessage || "Conversion failed";
    case "idle":
      break;
  }
  if (inputs.shownProgress) return inputs.shownProgress.message;
  if (inputs.ready) return null;
  return inputs.engineMessage || "Starting local OCR engine";
}

export function headerDotTone(inputs: HeaderInputs): DotTone {
  if (inputs.conversionState === "error" || inputs.shownProgress?.state === "failed") return "destructive";
  if (inputs.importing || inputs.conversionState === "processing") return "primary";
  if (inputs.ready) return "emerald";
  return "amber";
}

/**
 * Retry stands in the header when a setup step failed, and whenever the engine is not ready while
 * nothing is on its way to fix it: no setup step reporting, no setup run or restart under way.
 */
export function headerOffersRetry(inputs: HeaderInputs): boolean {
  if (inputs.shownProgress?.state === "failed") return true;
  return !inputs.ready && !inputs.engineBusy && inputs.shownProgress === null;
}

export function clampPercent(percent: number): number {
  if (!Number.isFinite(percent)) return 0;
  return Math.min(100, Math.max(0, percent));
}
