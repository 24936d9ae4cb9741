import { Clock3, ExternalLink, FileText, FolderOpen, LoaderCircle, RefreshCw } from "lucide-react";
import { useCallback, useEffect, useRef, useState } from "react";
import { toast } from "sonner";
import { invoke } from "../bridge";
import { errorText } from "../lib/errorText";
import { joinClassNames } from "../lib/joinClassNames";
import { useSettings } from "../settings/SettingsContext";
import { formatFileSize, formatModifiedTime } from "./format";
import type { HistoryFile } from "./types";

const headerButton = joinClassNames(
  "inline-flex h-9 items-center gap-2 rounded-md border bg-card px-3 text-sm font-medium transition-colors",
  "hover:bg-muted disabled:opacity-60 disabled:hover:bg-card",
);

async function openPath(path: string): Promise<void> {
  try {
    await invoke("open_file", { path });
  } catch (error) {
    toast.error(`Failed to open: ${errorText(error)}`);
  }
}

export function HistoryScreen() {
  const { historyDirectory } = useSettings();
  const [folder, setFolder] = useState("");
  const [files, setFiles] = useState<HistoryFile[]>([]);
  const [loading, setLoading] = useState(true);
  // Only the newest load may apply its answers or end the loading state.
  const loadCount = useRef(0);

  const load = useCallback(async () => {
    const ticket = ++loadCount.current;
    setLoading(true);
    const historyDir = historyDirectory;
    try {
      const [directory, listed] = await Promise.all([
        invoke<string>("get_history_directory", { historyDir }),
        invoke<HistoryFile[]>("list_history_files", { historyDir }),
      ]);
      if (ticket !== loadCount.current) return;
      setFolder(directory);
      setFiles(listed);
    } catch (error) {
      if (ticket !== loadCount.current) return;
      toast.error(errorText(error));
    } finally {
      if (ticket === loadCount.current) setLoading(false);
    }
  }, [historyDirectory]);

  useEffect(() => {
    void load();
  }, [load]);

  return (
    <div className="mx-auto flex w-full max-w-6xl flex-col gap-5 p-6">
      <header className="flex flex-wrap items-end justify-between gap-4 border-b pb-5">
        <div className="min-w-0">
          <div className="text-[11px] font-semibold uppercase tracking-[0.12em] text-muted-foreground">Local files</div>
          <h1 className="text-2xl font-semibold tracking-tight">History</h1>
          <p className="max-w-2xl truncate text-sm text-muted-foreground" data-testid="history-folder">
            {folder || "Loading history directory..."}
          </p>
        </div>
        <div className="flex items-center gap-2">
          <button type="button" className={headerButton} disabled={loading} onClick={() => void load()}>
            {loading ? (
              <LoaderCircle className="h-4 w-4 animate-spin" aria-hidden="true" />
            ) : (
              <RefreshCw className="h-4 w-4" aria-hidden="true" />
            )}
            Refresh
          </button>
          <button type="button" className={headerButton} disabled={folder === ""} onClick={() => void openPath(folder)}>
            <FolderOpen className="h-4 w-4" aria-hidden="true" />
            Open Folder
          </button>
        </div>
      </header>
      {loading ? (
        <div className="flex h-56 flex-col items-center justify-center gap-3 rounded-lg border bg-card text-sm text-muted-foreground">
          <LoaderCircle className="h-6 w-6 animate-spin text-primary" aria-hidden="true" />
          Loading history
        </div>
      ) : files.length === 0 ? (
        <div className="flex h-56 flex-col items-center justify-center gap-2 rounded-lg border border-dashed bg-card text-center">
          <span className="mb-1 flex h-12 w-12 items-center justify-center rounded-lg border">
            <Clock3 className="h-5 w-5 text-muted-foreground" aria-hidden="true" />
          </span>
          <span className="text-sm font-semibold">No conversions yet</span>
          <span className="text-sm text-muted-foreground">Finished PowerPoint files will appear here automatically.</span>
        </div>
      ) : (
        <ul className="divide-y rounded-lg border bg-card shadow-sm" data-testid="history-list">
          {files.map((file) => (
            <li key={file.path} className="flex items-center gap-3 px-4 py-3">
              <span
                className={joinClassNames(
                  "flex h-10 w-10 shrink-0 items-center justify-center rounded-lg border",
                  "border-blue-200 bg-blue-50 text-blue-600 dark:border-blue-500/30 dark:bg-blue-500/10 dark:text-blue-200",
                )}
              >
                <FileText className="h-5 w-5" aria-hidden="true" />
              </span>
              <div className="min-w-0 flex-1">
                <div className="truncate text-sm font-semibold">{file.name}</div>
                <div className="text-xs text-muted-foreground">
                  {formatModifiedTime(file.modified)} · {formatFileSize(file.size)}
                </div>
              </div>
              <button
                type="button"
                className="inline-flex h-8 shrink-0 items-center gap-1.5 rounded-md border bg-background px-3 text-xs font-medium transition-colors hover:bg-muted"
                onClick={() => void openPath(file.path)}
              >
                <ExternalLink className="h-3.5 w-3.5" aria-hidden="true" />
                Open
              </button>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
