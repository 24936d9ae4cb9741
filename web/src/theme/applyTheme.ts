export type ThemePreference = "light" | "dark" | "system";

export const THEME_STORAGE_KEY = "theme";
export const DARK_SCHEME_QUERY = "(prefers-color-scheme: dark)";

function systemPrefersDark(): boolean {
  return typeof window.matchMedia === "function" && window.matchMedia(DARK_SCHEME_QUERY).matches;
}

/**
 * Resolves a preference to the theme shown. A stored text is used unchecked, so anything other
 * than "dark" (or "system" on a dark desktop) shows the light theme.
 */
export function resolveTheme(preference: string): "light" | "dark" {
  const resolved = preference === "system" ? (systemPrefersDark() ? "dark" : "light") : preference;
  return resolved === "dark" ? "dark" : "light";
}

export function applyTheme(preference: string): void {
  document.documentElement.classList.toggle("dark", resolveTheme(preference) === "dark");
}

export function readStoredTheme(): string {
  try {
    return window.localStorage.getItem(THEME_STORAGE_KEY) ?? "light";
  } catch {
    return "light";
  }
}

export function storeTheme(preference: string): void {
  try {
    window.localStorage.setItem(THEME_STORAGE_KEY, preference);
  } catch {
    // Storage may be unavailable; the choice still holds for this page.
  }
}
