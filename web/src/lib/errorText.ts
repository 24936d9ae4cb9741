/** What the user sees of a failure: an error's message, or a rejection value as text. */
export function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  return String(error);
}
