import { FolderOpen, LoaderCircle } from "lucide-react";
import { useEffect, useRef, useState, type ReactNode } from "react";
import { toast } from "sonner";
import { dialog, invoke } from "../bridge";
import { useLocalOcr } from "../engine/LocalOcrContext";
import type { OcrProvider } from "../engine/types";
import { debugLog } from "../lib/debugLog";
import { errorText } from "../lib/errorText";
import { joinClassNames } from "../lib/joinClassNames";
import { useTheme } from "../theme/ThemeContext";
import type { ErasureMode } from "./preferences";
import { useSettings } from "./SettingsContext";
import { UPDATE_BUTTON, useUpdateFlow } from "./update";

export interface ToggleOption<T extends string> {
  value: T;
  label: string;
  disabled?: boolean;
  title?: string;
}

export const THEME_OPTIONS: ToggleOption<string>[] = [
  { value: "light", label: "Light" },
  { value: "dark", label: "Dark" },
];

export const ERASURE_OPTIONS: ToggleOption<ErasureMode>[] = [
  { value: "standard", label: "Default" },
  { value: "precise", label: "Advance" },
];

export const PROVIDER_OPTIONS: ToggleOption<OcrProvider>[] = [
  { value: "rapid", label: "Fast" },
  { value: "paddle", label: "Advance", disabled: true, title: "Coming soon" },
];

export function SettingsRow({ label, value, children }: { label: string; value: string; children: ReactNode }) {
  return (
    <div className="flex min-h-[72px] items-center gap-6 py-4">
      <div className="min-w-0 flex-1 pr-2">
        <div className="text-sm font-medium text-foreground">{label}</div>
        {value ? <div className="mt-1 truncate text-sm text-muted-foreground">{value}</div> : null}
      </div>
      <div className="flex h-9 w-[240px] shrink-0 items-center justify-end gap-2">{children}</div>
    </div>
  );
}

export function SegmentedToggle<T extends string>({
  options,
  value,
  disabled = false,
  loadingValue,
  onChange,
  label,
}: {
  options: ToggleOption<T>[];
  value: string;
  disabled?: boolean;
  loadingValue?: string | null;
  onChange: (value: T) => void;
  label: string;
}) {
  return (
    <div
      role="group"
      aria-label={label}
      className={joinClassNames(
        "grid h-9 w-full grid-cols-2 rounded-md border bg-background p-0.5",
        disabled && "opacity-60",
      )}
    >
      {options.map((option) => {
        const selected = option.value === value;
        const unavailable = option.disabled === true && !selected;
        return (
          <button
            key={option.value}
            type="button"
            title={option.title}
            disabled={disabled}
            aria-disabled={option.disabled ? true : undefined}
            aria-pressed={selected}
            onClick={() => {
              if (disabled || option.disabled) return;
              onChange(option.value);
            }}
            className={joinClassNames(
              "flex h-8 min-w-0 items-center justify-center rounded-sm px-2 text-sm font-medium transition-colors",
              selected ? "bg-black text-white shadow-sm" : "text-muted-foreground hover:text-foreground",
              unavailable && "cursor-not-allowed opacity-50 hover:text-muted-foreground",
            )}
          >
            {option.value === loadingValue ? (
              <LoaderCircle className="mr-1.5 h-3.5 w-3.5 shrink-0 animate-spin" aria-hidden="true" />
            ) : null}
            <span className="truncate">{option.label}</span>
          </button>
        );
      })}
    </div>
  );
}

function ActionButton({
  icon,
  disabled = false,
  onClick,
  children,
}: {
  icon?: ReactNode;
  disabled?: boolean;
  onClick: () => void;
  children: ReactNode;
}) {
  return (
    <button
      type="button"
      disabled={disabled}
      onClick={onClick}
      className={joinClassNames(
        "flex h-9 min-w-0 flex-1 items-center justify-center rounded-md border bg-background px-3 text-sm font-medium text-foreground",
        "transition-colors hover:bg-muted disabled:cursor-not-allowed disabled:opacity-50",
      )}
    >
      {icon}
      <span className="truncate">{children}</span>
    </button>
  );
}

export function SettingsScreen() {
  const { theme, setTheme } = useTheme();
  const { erasureMode, setErasureMode, historyDirectory, setHistoryDirectory } = useSettings();
  const { lamaReady, venvReady, ocrProvider, installLama, setOcrProvider } = useLocalOcr();
  const update = useUpdateFlow();

  const [resolvedFolder, setResolvedFolder] = useState("");
  const [installing, setInstallingState] = useState(false);
  const installingRef = useRef(false);
  const [switchingTo, setSwitchingToState] = useState<OcrProvider | null>(null);
  const switchingRef = useRef<OcrProvider | null>(null);
  const backgroundInstallStarted = useRef(false);

  const setInstalling = (value: boolean) => {
    installingRef.current = value;
    setInstallingState(value);
  };
  const setSwitchingTo = (value: OcrProvider | null) => {
    switchingRef.current = value;
    setSwitchingToState(value);
  };

  // The latest operations, for the preselection effect, which must run only when the engine's
  // LaMa or environment readiness changes.
  const latest = useRef({ installLama, setErasureMode });
  latest.current = { installLama, setErasureMode };

  // 1. The effective history folder, shown in its row.
  useEffect(() => {
    let current = true;
    invoke<string>("get_history_directory", { historyDir: historyDirectory }).then(
      (folder) => {
        if (current) setResolvedFolder(folder);
      },
      () => {
        if (current) setResolvedFolder(historyDirectory ?? "");
      },
    );
    return () => {
      current = false;
    };
  }, [historyDirectory]);

  // 2. Every opening starts from the standard eraser...
  useEffect(() => {
    latest.current.setErasureMode("standard");
  }, []);

  // 3. ...and picks the precise one when LaMa is there, or installs it in the background when the
  // environment can take it.
  useEffect(() => {
    const { installLama: install, setErasureMode: setMode } = latest.current;
    if (lamaReady) {
      setMode("precise");
      return;
    }
    if (!venvReady || backgroundInstallStarted.current) return;
    backgroundInstallStarted.current = true;
    setInstalling(true);
    install().then(
      () => {
        setMode("precise");
        setInstalling(false);
      },
      (error: unknown) => {
        debugLog("background LaMa install skipped", error);
        setInstalling(false);
      },
    );
  }, [lamaReady, venvReady]);

  const chooseEraser = (mode: ErasureMode) => {
    if (mode === "precise" && !lamaReady && !installingRef.current) {
      setInstalling(true);
      installLama().then(
        () => {
          setErasureMode("precise");
          toast.success("Precise erasing is ready");
          setInstalling(false);
        },
        (error: unknown) => {
          toast.error(`Failed to install: ${errorText(error)}`);
          setInstalling(false);
        },
      );
      return;
    }
    setErasureMode(mode);
  };

  const chooseProvider = (provider: OcrProvider) => {
    if (provider === "paddle" || provider === ocrProvider || switchingRef.current !== null) return;
    setSwitchingTo(provider);
    setOcrProvider(provider).then(
      () => {
        toast.success("Fast OCR is ready");
        setSwitchingTo(null);
      },
      (error: unknown) => {
        toast.error(`Failed to switch OCR: ${errorText(error)}`);
        setSwitchingTo(null);
      },
    );
  };

  const chooseFolder = async () => {
    try {
      const chosen = await dialog.open({ directory: true, multiple: false, title: "Choose history folder" });
      if (typeof chosen === "string") setHistoryDirectory(chosen);
    } catch (error) {
      debugLog("history folder dialog failed", error);
    }
  };

  const button = UPDATE_BUTTON[update.state];

  return (
    <div className="flex w-full min-w-[640px] max-w-[760px] flex-col gap-5 p-4">
      <h1 className="text-xl font-semibold tracking-tight">Settings</h1>
      <div className="divide-y border-y">
        <SettingsRow label="Appearance" value={theme === "dark" ? "Dark" : "Light"}>
          <SegmentedToggle
            label="Appearance"
            options={THEME_OPTIONS}
            value={theme === "dark" ? "dark" : "light"}
            onChange={setTheme}
          />
        </SettingsRow>
        <SettingsRow
          label="Text Recognition Model"
          value={ocrProvider === "rapid" ? "Fast local recognition" : "Accurate recognition"}
        >
          <SegmentedToggle
            label="Text Recognition Model"
            options={PROVIDER_OPTIONS}
            value={ocrProvider}
            disabled={switchingTo !== null}
            loadingValue={switchingTo}
            onChange={chooseProvider}
          />
        </SettingsRow>
        <SettingsRow label="Text Eraser Model" value={erasureMode === "standard" ? "Fast cleanup" : "Precise cleanup"}>
          <SegmentedToggle
            label="Text Eraser Model"
            options={ERASURE_OPTIONS}
            value={erasureMode}
            disabled={installing}
            loadingValue={installing ? "precise" : null}
            onChange={chooseEraser}
          />
        </SettingsRow>
        <SettingsRow label="File Storage Location" value={resolvedFolder || historyDirectory || ""}>
          <ActionButton icon={<FolderOpen className="mr-2 h-4 w-4 shrink-0" aria-hidden="true" />} onClick={() => void chooseFolder()}>
            Change
          </ActionButton>
        </SettingsRow>
        <SettingsRow label="App Update" value={update.text}>
          <ActionButton
            icon={button.spinner ? <LoaderCircle className="mr-2 h-4 w-4 shrink-0 animate-spin" aria-hidden="true" /> : undefined}
            disabled={button.disabled}
            onClick={update.press}
          >
            {button.text}
          </ActionButton>
        </SettingsRow>
      </div>
    </div>
  );
}
