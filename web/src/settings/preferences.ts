export type ErasureMode = "standard" | "precise";

export const ERASURE_MODE_KEY = "vornelda.erasureMode";
export const HISTORY_DIRECTORY_KEY = "vornelda.historyDirectory";

/** A blank or absent folder means the default history folder (null). */
export function normalizeHistoryDirectory(value: string | null | undefined): string | null {
  const trimmed = (value ?? "").trim();
  return trimmed.length > 0 ? trimmed : null;
}

export function readStoredHistoryDirectory(): string | null {
  try {
    return normalizeHistoryDirectory(window.localStorage.getItem(HISTORY_DIRECTORY_KEY));
  } catch {
    return null;
  }
}

export function storeHistoryDirectory(directory: string | null): void {
  try {
    if (directory === null) window.localStorage.removeItem(HISTORY_DIRECTORY_KEY);
    else window.localStorage.setItem(HISTORY_DIRECTORY_KEY, directory);
  } catch {
    // Storage may be unavailable; the choice still holds for this page.
  }
}

export function storeErasureMode(mode: ErasureMode): void {
  try {
    window.localStorage.setItem(ERASURE_MODE_KEY, mode);
  } catch {
    // Storage may be unavailable; the choice still holds for this page.
  }
}
