import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from "react";
import { applyTheme, DARK_SCHEME_QUERY, readStoredTheme, storeTheme } from "./applyTheme";

export interface ThemeContextValue {
  /** The stored preference text: "light", "dark" or "system" (anything else reads as light). */
  theme: string;
  setTheme: (preference: string) => void;
}

const ThemeContext = createContext<ThemeContextValue>({ theme: "light", setTheme: () => {} });

export function ThemeProvider({ children }: { children: ReactNode }) {
  const [theme, setThemeState] = useState<string>(readStoredTheme);

  useEffect(() => {
    applyTheme(theme);
    if (typeof window.matchMedia !== "function") return undefined;
    const query = window.matchMedia(DARK_SCHEME_QUERY);
    const onSchemeChange = () => {
      if (theme === "system") applyTheme("system");
    };
    query.addEventListener("change", onSchemeChange);
    return () => query.removeEventListener("change", onSchemeChange);
  }, [theme]);

  const setTheme = useCallback((preference: string) => {
    setThemeState(preference);
    storeTheme(preference);
    applyTheme(preference);
  }, []);

  const value = useMemo(() => ({ theme, setTheme }), [theme, setTheme]);
  return <ThemeContext.Provider value={value}>{children}</ThemeContext.Provider>;
}

export function useTheme(): ThemeContextValue {
  return useContext(ThemeContext);
}
