/** Diagnostics go to the web view's console only, at debug level. */
export function debugLog(message: string, ...details: unknown[]): void {
  console.debug(`[desktop-beta] ${message}`, ...details);
}
