import { createContext, useCallback, useContext, useMemo, useState, type ReactNode } from "react";
import {
  normalizeHistoryDirectory,
  readStoredHistoryDirectory,
  storeErasureMode,
  storeHistoryDirectory,
  type ErasureMode,
} from "./preferences";

export interface SettingsContextValue {
  erasureMode: ErasureMode;
  setErasureMode: (mode: ErasureMode) => void;
  /** null means the default history folder. */
  historyDirectory: string | null;
  setHistoryDirectory: (directory: string | null) => void;
}

const SettingsContext = createContext<SettingsContextValue>({
  erasureMode: "standard",
  setErasureMode: () => {},
  historyDirectory: null,
  setHistoryDirectory: () => {},
});

export function SettingsProvider({ children }: { children: ReactNode }) {
  // Every start begins with the standard eraser; the Settings screen picks the precise one again
  // whenever LaMa is installed, so the stored copy is not read back.
  const [erasureMode, setErasureModeState] = useState<ErasureMode>("standard");
  const [historyDirectory, setHistoryDirectoryState] = useState<string | null>(readStoredHistoryDirectory);

  const setErasureMode = useCallback((mode: ErasureMode) => {
    setErasureModeState(mode);
    storeErasureMode(mode);
  }, []);

  const setHistoryDirectory = useCallback((directory: string | null) => {
    const normalized = normalizeHistoryDirectory(directory);
    setHistoryDirectoryState(normalized);
    storeHistoryDirectory(normalized);
  }, []);

  const value = useMemo(
    () => ({ erasureMode, setErasureMode, historyDirectory, setHistoryDirectory }),
    [erasureMode, setErasureMode, historyDirectory, setHistoryDirectory],
  );
  return <SettingsContext.Provider value={value}>{children}</SettingsContext.Provider>;
}

export function useSettings(): SettingsContextValue {
  return useContext(SettingsContext);
}
