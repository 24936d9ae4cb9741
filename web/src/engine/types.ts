export interface LocalOcrStatus {
  ready: boolean;
  ocr_ready: boolean;
  url: string;
  message: string;
  model: string;
  runtime: string;
  ocr_provider: string;
  ocr_model_type: string;
  rapid_ready: boolean;
  paddle_ready: boolean;
  venv_ready: boolean;
  lama_ready: boolean;
  /** A setup run or a sidecar restart is under way; absent counts as under way. */
  busy?: boolean;
}

export type SetupPhase = "runtime" | "venv" | "models" | "verify" | "paddle" | "lama";
export type SetupState = "running" | "downloading" | "ready" | "failed";

export interface SetupProgress {
  phase: SetupPhase | string;
  message: string;
  percent: number;
  state: SetupState | string;
  bytes_downloaded?: number | null;
  bytes_total?: number | null;
  detail?: string | null;
}

export type OcrProvider = "rapid" | "paddle";

/** The engine's state before the first answer: the native side starts from the same values. */
export const DEFAULT_LOCAL_OCR_STATUS: LocalOcrStatus = {
  ready: false,
  ocr_ready: false,
  url: "http://127.0.0.1:18930",
  message: "Starting local OCR engine",
  model: "PP-OCRv5 mobile",
  runtime: "RapidOCR via ONNXRuntime",
  ocr_provider: "rapid",
  ocr_model_type: "mobile",
  rapid_ready: false,
  paddle_ready: false,
  venv_ready: false,
  lama_ready: false,
  busy: true,
};

export const STATUS_POLL_INTERVAL_MS = 5000;
export const FINISHED_PROGRESS_HOLD_MS = 2000;

/** A finished step stays on screen briefly and then goes away. */
export function isFinishedProgress(progress: SetupProgress): boolean {
  return progress.state === "ready" || progress.percent >= 100;
}

/** A failed query keeps the labels and part flags but reports the engine as unavailable. */
export function unavailableStatus(held: LocalOcrStatus, reason: string): LocalOcrStatus {
  return { ...held, ready: false, ocr_ready: false, message: `Local OCR unavailable: ${reason}` };
}
