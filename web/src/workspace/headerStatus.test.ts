import { describe, expect, it } from "vitest";
import type { SetupProgress } from "../engine/types";
import {
  clampPercent,
  headerDotTone,
  headerOffersRetry,
  headerStatusText,
  shownSetupProgress,
  type HeaderInputs,
} from "./headerStatus";

const base: HeaderInputs = {
  importing: false,
  importMessage: "",
  conversionState: "idle",
  progressMessage: null,
  shownProgress: null,
  ready: false,
  engineBusy: true,
  engineMessage: "Starting local OCR engine",
};

const progress = (state: string, message = "Installing OCR packages", phase = "venv"): SetupProgress => ({
  phase,
  message,
  percent: 40,
  state,
});

describe("workspace header status", () => {
  const cases: Array<[string, Partial<HeaderInputs>, string | null, string]> = [
    ["nothing known yet", {}, "Starting local OCR engine", "amber"],
    ["engine message while not ready", { engineMessage: "Installing runtime" }, "Installing runtime", "amber"],
    ["empty engine message", { engineMessage: "" }, "Starting local OCR engine", "amber"],
    ["ready engine shows no block", { ready: true }, null, "emerald"],
    ["setup progress beats the engine message", { shownProgress: progress("running") }, "Installing OCR packages", "amber"],
    ["setup progress shows even when ready", { ready: true, shownProgress: progress("running") }, "Installing OCR packages", "emerald"],
    ["failed setup", { shownProgress: progress("failed", "Setup failed") }, "Setup failed", "destructive"],
    [
      "importing beats everything",
      { importing: true, importMessage: "Analyzing PDF...", conversionState: "error", progressMessage: "boom" },
      "Analyzing PDF...",
      "destructive",
    ],
    ["importing with a ready engine", { importing: true, importMessage: "Rendering page 1/2...", ready: true }, "Rendering page 1/2...", "primary"],
    [
      "processing shows the progress message",
      { conversionState: "processing", progressMessage: "Recognizing text 2/3", shownProgress: progress("running") },
      "Recognizing text 2/3",
      "primary",
    ],
    [
      "processing with a failed setup record",
      { conversionState: "processing", progressMessage: "Recognizing text 1/3", shownProgress: progress("failed") },
      "Recognizing text 1/3",
      "destructive",
    ],
    ["done", { conversionState: "done", progressMessage: "PowerPoint is ready", ready: true }, "PowerPoint is ready", "emerald"],
    ["done while the engine dropped out", { conversionState: "done" }, "PowerPoint is ready", "amber"],
    ["error with its message", { conversionState: "error", progressMessage: "OCR request failed", ready: true }, "OCR request failed", "destructive"],
    ["error without a message", { conversionState: "error", progressMessage: "" }, "Conversion failed", "destructive"],
  ];

  it.each(cases)("%s", (_name, overrides, text, tone) => {
    const inputs = { ...base, ...overrides };
    expect(headerStatusText(inputs)).toBe(text);
    expect(headerDotTone(inputs)).toBe(tone);
  });

  it.each<[string, Partial<HeaderInputs>, boolean]>([
    ["a failed setup step", { shownProgress: progress("failed") }, true],
    ["a failed setup step while a new run starts", { shownProgress: progress("failed"), engineBusy: true }, true],
    ["a sidecar that is gone, nothing running", { engineBusy: false, engineMessage: "Local OCR sidecar is unreachable" }, true],
    ["a restart or setup under way", { engineBusy: true, engineMessage: "Restarting local OCR engine" }, false],
    ["a setup step reporting progress", { engineBusy: false, shownProgress: progress("running") }, false],
    ["a ready engine", { engineBusy: false, ready: true }, false],
  ])("offers Retry for %s: %s", (_name, overrides, offered) => {
    expect(headerOffersRetry({ ...base, ...overrides })).toBe(offered);
  });

  it("never shows the LaMa install's progress", () => {
    expect(shownSetupProgress(progress("running", "Installing LaMa", "lama"))).toBeNull();
    const venv = progress("running");
    expect(shownSetupProgress(venv)).toBe(venv);
    expect(shownSetupProgress(null)).toBeNull();
  });

  it.each([
    [-5, 0],
    [0, 0],
    [42.5, 42.5],
    [100, 100],
    [130, 100],
    [Number.NaN, 0],
  ])("holds the bar's percent %s at %s", (percent, expected) => {
    expect(clampPercent(percent)).toBe(expected);
  });
});
