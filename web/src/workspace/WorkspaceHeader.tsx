import { X } from "lucide-react";
import { toast } from "sonner";
import { errorText } from "../lib/errorText";
import { joinClassNames } from "../lib/joinClassNames";
import {
  clampPercent,
  headerDotTone,
  headerOffersRetry,
  headerStatusText,
  shownSetupProgress,
  type DotTone,
} from "./headerStatus";
import type { WorkspaceModel } from "./useWorkspace";

const DOT_CLASS: Record<DotTone, string> = {
  destructive: "bg-destructive",
  primary: "bg-primary",
  emerald: "bg-emerald-500",
  amber: "bg-amber-500",
};

export function WorkspaceHeader({ model }: { model: WorkspaceModel }) {
  const shown = shownSetupProgress(model.engine.setupProgress);
  const inputs = {
    importing: model.importing,
    importMessage: model.importMessage,
    conversionState: model.conversionState,
    progressMessage: model.progress?.message ?? null,
    shownProgress: shown,
    ready: model.engine.ready,
    engineBusy: model.engine.busy,
    engineMessage: model.engine.message,
  };
  const text = headerStatusText(inputs);
  const tone = headerDotTone(inputs);
  const failed = shown?.state === "failed";
  const offersRetry = headerOffersRetry(inputs);

  return (
    <header className="flex h-14 shrink-0 items-center justify-between gap-4 border-b px-4">
      <div className="min-w-0 flex-1">
        {text ? (
          <div data-testid="workspace-status" data-tone={tone} className="flex min-w-0 flex-col gap-1">
            <div className="flex min-w-0 items-center gap-2 text-sm">
              <span data-testid="status-dot" className={joinClassNames("h-2 w-2 shrink-0 rounded-full", DOT_CLASS[tone])} />
              <span className="max-w-[520px] truncate" title={text}>
                {text}
              </span>
              {shown ? (
                <span className="shrink-0 tabular-nums text-muted-foreground">{`${shown.percent}%`}</span>
              ) : null}
            </div>
            {shown && !failed ? (
              <div className="h-1 w-full max-w-md overflow-hidden rounded-full bg-muted" role="progressbar"
                aria-valuemin={0} aria-valuemax={100} aria-valuenow={clampPercent(shown.percent)}>
                <div className="h-full rounded-full bg-primary transition-[width]" style={{ width: `${clampPercent(shown.percent)}%` }} />
              </div>
            ) : null}
          </div>
        ) : null}
      </div>
      <div className="flex shrink-0 items-center gap-2">
        {offersRetry ? (
          <button
            type="button"
            onClick={() => void model.engine.retrySetup().catch((error: unknown) => toast.error(errorText(error)))}
            className="h-8 rounded-md border bg-background px-3 text-sm font-medium hover:bg-muted"
          >
            Retry
          </button>
        ) : null}
        {model.files.length > 0 && !model.busy ? (
          <button
            type="button"
            aria-label="Clear imported files"
            onClick={model.clearImportedFiles}
            className="flex h-8 w-8 items-center justify-center rounded-md border bg-background hover:bg-muted"
          >
            <X className="h-4 w-4" aria-hidden="true" />
          </button>
        ) : null}
      </div>
    </header>
  );
}
