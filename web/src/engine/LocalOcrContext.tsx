import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { invoke, listen } from "../bridge";
import { errorText } from "../lib/errorText";
import {
  DEFAULT_LOCAL_OCR_STATUS,
  FINISHED_PROGRESS_HOLD_MS,
  isFinishedProgress,
  STATUS_POLL_INTERVAL_MS,
  unavailableStatus,
  type LocalOcrStatus,
  type OcrProvider,
  type SetupProgress,
} from "./types";

export interface LocalOcrContextValue {
  ready: boolean;
  sidecarReady: boolean;
  ocrReady: boolean;
  url: string;
  message: string;
  model: string;
  runtime: string;
  ocrProvider: string;
  ocrModelType: string;
  rapidReady: boolean;
  paddleReady: boolean;
  venvReady: boolean;
  lamaReady: boolean;
  /** A setup run or a restart is on its way, so there is nothing to retry. */
  busy: boolean;
  setupProgress: SetupProgress | null;
  refresh: () => Promise<void>;
  installLama: () => Promise<void>;
  setOcrProvider: (provider: OcrProvider) => Promise<void>;
  retrySetup: () => Promise<void>;
}

function contextValue(
  status: LocalOcrStatus,
  setupProgress: SetupProgress | null,
  operations: Pick<LocalOcrContextValue, "refresh" | "installLama" | "setOcrProvider" | "retrySetup">,
): LocalOcrContextValue {
  return {
    ready: status.ready && status.ocr_ready,
    sidecarReady: status.ready,
    ocrReady: status.ocr_ready,
    url: status.url,
    message: status.message,
    model: status.model,
    runtime: status.runtime,
    ocrProvider: status.ocr_provider,
    ocrModelType: status.ocr_model_type,
    rapidReady: status.rapid_ready,
    paddleReady: status.paddle_ready,
    venvReady: status.venv_ready,
    lamaReady: status.lama_ready,
    busy: status.busy ?? true,
    setupProgress,
    ...operations,
  };
}

const resolved = () => Promise.resolve();

const LocalOcrContext = createContext<LocalOcrContextValue>(
  contextValue(DEFAULT_LOCAL_OCR_STATUS, null, {
    refresh: resolved,
    installLama: resolved,
    setOcrProvider: resolved,
    retrySetup: resolved,
  }),
);

function sameStatus(held: LocalOcrStatus, next: LocalOcrStatus): boolean {
  const keys = Object.keys(held) as (keyof LocalOcrStatus)[];
  return keys.length === Object.keys(next).length && keys.every((key) => Object.is(held[key], next[key]));
}

export function LocalOcrProvider({ children }: { children: ReactNode }) {
  const [status, setStatusState] = useState<LocalOcrStatus>(DEFAULT_LOCAL_OCR_STATUS);
  const [setupProgress, setSetupProgress] = useState<SetupProgress | null>(null);
  // The operations decide on the status held right now, not on the one of their render.
  const statusRef = useRef(status);
  const clearTimerRef = useRef<ReturnType<typeof setTimeout> | null>(null);

  const setStatus = useCallback((next: LocalOcrStatus | ((held: LocalOcrStatus) => LocalOcrStatus)) => {
    const value = typeof next === "function" ? next(statusRef.current) : next;
    // The poll and the engine's events repeat the same record every few seconds while nothing
    // changes; an equal record keeps the held one, so an idle window renders nothing anew.
    if (sameStatus(statusRef.current, value)) return;
    statusRef.current = value;
    setStatusState(value);
  }, []);

  const cancelProgressClear = useCallback(() => {
    if (clearTimerRef.current !== null) {
      clearTimeout(clearTimerRef.current);
      clearTimerRef.current = null;
    }
  }, []);

  // A pending clear belongs to the finished record that started it. Any newer record cancels it:
  // otherwise a "failed" record arriving inside the hold would vanish with its Retry button.
  const holdProgress = useCallback(
    (progress: SetupProgress) => {
      cancelProgressClear();
      setSetupProgress(progress);
      if (isFinishedProgress(progress)) {
        const timer = setTimeout(() => {
          if (clearTimerRef.current === timer) clearTimerRef.current = null;
          setSetupProgress((held) => (held === progress ? null : held));
        }, FINISHED_PROGRESS_HOLD_MS);
        clearTimerRef.current = timer;
      }
    },
    [cancelProgressClear],
  );

  const refresh = useCallback(async () => {
    try {
      const answer = await invoke<LocalOcrStatus>("local_ocr_status");
      setStatus(answer);
    } catch (error) {
      setStatus((held) => unavailableStatus(held, errorText(error)));
    }
  }, [setStatus]);

  // One LaMa install at a time for the whole page: a second request (another opening of the
  // Settings screen, or a click while a background install runs) joins the running one instead
  // of starting a second download of the same model into the same folder.
  const lamaInstallRef = useRef<Promise<void> | null>(null);
  const installLama = useCallback((): Promise<void> => {
    if (statusRef.current.lama_ready) return Promise.resolve();
    if (lamaInstallRef.current) return lamaInstallRef.current;
    const running = (async () => {
      await invoke("install_lama");
      await refresh();
    })();
    lamaInstallRef.current = running;
    const release = () => {
      if (lamaInstallRef.current === running) lamaInstallRef.current = null;
    };
    running.then(release, release);
    return running;
  }, [refresh]);

  const setOcrProvider = useCallback(
    async (provider: OcrProvider) => {
      const held = statusRef.current;
      if (held.ocr_provider === provider && held.ready && held.ocr_ready) return;
      await invoke("set_ocr_provider", { provider });
      await refresh();
    },
    [refresh],
  );

  const retrySetup = useCallback(async () => {
    cancelProgressClear();
    setSetupProgress(null);
    await invoke("retry_ocr_setup");
    await refresh();
  }, [cancelProgressClear, refresh]);

  useEffect(() => {
    let disposed = false;
    const unlisteners: Array<() => void> = [];
    const subscribe = <T,>(event: string, handler: (payload: T) => void) => {
      listen<T>(event, handler).then(
        (unlisten) => {
          // A subscription that completes after the provider went away ends at once, so no
          // handler outlives it.
          if (disposed) unlisten();
          else unlisteners.push(unlisten);
        },
        () => {},
      );
    };

    void refresh();
    const poll = setInterval(() => void refresh(), STATUS_POLL_INTERVAL_MS);
    subscribe<LocalOcrStatus>("local-ocr-status", (payload) => setStatus(payload));
    subscribe<SetupProgress>("setup-progress", (payload) => holdProgress(payload));

    return () => {
      disposed = true;
      clearInterval(poll);
      cancelProgressClear();
      for (const unlisten of unlisteners.splice(0)) unlisten();
    };
  }, [refresh, setStatus, holdProgress, cancelProgressClear]);

  const value = useMemo(
    () => contextValue(status, setupProgress, { refresh, installLama, setOcrProvider, retrySetup }),
    [status, setupProgress, refresh, installLama, setOcrProvider, retrySetup],
  );
  return <LocalOcrContext.Provider value={value}>{children}</LocalOcrContext.Provider>;
}

export function useLocalOcr(): LocalOcrContextValue {
  return useContext(LocalOcrContext);
}
