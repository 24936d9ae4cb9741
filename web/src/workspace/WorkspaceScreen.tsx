import {
  ChevronLeft,
  ChevronRight,
  CircleCheckBig,
  Download,
  ExternalLink,
  FileImage,
  LoaderCircle,
  Sparkles,
} from "lucide-react";
import { useRef, type ChangeEvent } from "react";
import { Navigate, useParams } from "react-router";
import { joinClassNames } from "../lib/joinClassNames";
import { DropZone } from "./DropZone";
import { isWorkspaceSource, SOURCE_TABLE, type SourceRow } from "./sources";
import { useWorkspace, type WorkspaceModel } from "./useWorkspace";
import { WorkspaceHeader } from "./WorkspaceHeader";

export function WorkspaceScreen() {
  const { source: param } = useParams();
  const valid = isWorkspaceSource(param);
  const source = valid ? param : "images";
  // Hooks run before the route check so that the state survives a switch between the two sources.
  const model = useWorkspace(source);
  const row = SOURCE_TABLE[source];
  const inputRef = useRef<HTMLInputElement>(null);

  if (!valid) return <Navigate to="/workspace/images" replace />;

  const onChosen = (event: ChangeEvent<HTMLInputElement>) => {
    const chosen = Array.from(event.target.files ?? []);
    // Reset so the same file can be chosen again.
    event.target.value = "";
    if (chosen.length > 0) model.chooseFiles(chosen);
  };

  return (
    <div className="flex h-full min-h-0 flex-col">
      <WorkspaceHeader model={model} />
      <input
        ref={inputRef}
        type="file"
        className="hidden"
        accept={row.accept}
        multiple={row.multiple}
        onChange={onChosen}
        data-testid="file-input"
      />
      {model.files.length === 0 ? (
        <EmptyState model={model} row={row} onChoose={() => inputRef.current?.click()} />
      ) : (
        <PreviewArea model={model} />
      )}
    </div>
  );
}

function EmptyState({ model, row, onChoose }: { model: WorkspaceModel; row: SourceRow; onChoose: () => void }) {
  const Icon = model.importing ? LoaderCircle : row.emptyIcon;
  return (
    <div className="flex flex-1 items-center justify-center p-6">
      <div className="flex w-full max-w-2xl flex-col">
        <DropZone onFiles={model.chooseFiles} accept={row.accept}>
          <button
            type="button"
            onClick={onChoose}
            disabled={model.importing}
            className={joinClassNames(
              "flex min-h-[240px] w-full flex-col items-center justify-center gap-3 rounded-lg border-2 border-dashed bg-card p-8",
              "text-center transition-colors hover:bg-muted/40 disabled:cursor-default disabled:hover:bg-card",
            )}
          >
            <span className={joinClassNames("flex h-14 w-14 items-center justify-center rounded-xl border", row.accentClass)}>
              <Icon className={joinClassNames("h-7 w-7", model.importing && "animate-spin")} aria-hidden="true" />
            </span>
            <span className="text-base font-semibold">{model.importing ? "Preparing pages" : row.actionTitle}</span>
            <span className="text-sm text-muted-foreground">{model.importing ? model.importMessage : row.dropHint}</span>
            {model.importing && model.importPercent !== null ? (
              <span className="mt-1 h-1.5 w-full max-w-xs overflow-hidden rounded-full bg-muted">
                <span data-testid="import-bar" className="block h-full rounded-full bg-primary transition-[width]" style={{ width: `${model.importPercent}%` }} />
              </span>
            ) : null}
          </button>
        </DropZone>
      </div>
    </div>
  );
}

function PreviewArea({ model }: { model: WorkspaceModel }) {
  const count = model.files.length;
  const n = model.currentSlide + 1;
  const preview = model.previews[model.currentSlide];
  const processing = model.conversionState === "processing";
  const showArrows = count > 1 && !processing;

  return (
    <div className="flex min-h-0 flex-1 gap-4 p-4">
      <div className="flex min-w-0 flex-1 flex-col">
        <section className="flex min-h-[420px] flex-1 flex-col rounded-lg border bg-card text-card-foreground">
          <div className="flex items-center justify-between border-b px-4 py-3">
            <h2 className="text-sm font-semibold">Preview</h2>
            <span className="text-xs text-muted-foreground">{`Slide ${n} of ${count}`}</span>
          </div>
          <div className="flex flex-1 items-center justify-center p-4">
            <div className="relative aspect-video w-full max-w-4xl overflow-hidden rounded-md border bg-muted/40">
              {preview ? (
                <img src={preview} alt={`Slide ${n}`} className="h-full w-full object-contain" />
              ) : (
                <div className="flex h-full w-full items-center justify-center">
                  <FileImage className="h-16 w-16 text-muted-foreground/30" aria-hidden="true" />
                </div>
              )}
              {model.conversionState === "done" ? (
                <span className="absolute right-3 top-3 flex items-center gap-1.5 rounded-full bg-emerald-500 px-2.5 py-1 text-xs font-medium text-white shadow-sm">
                  <CircleCheckBig className="h-3.5 w-3.5" aria-hidden="true" />
                  PowerPoint is ready
                </span>
              ) : null}
              {showArrows ? (
                <>
                  <ArrowButton label="Previous slide" side="left" disabled={model.currentSlide === 0} onClick={() => model.stepSlide(-1)} />
                  <ArrowButton label="Next slide" side="right" disabled={model.currentSlide >= count - 1} onClick={() => model.stepSlide(1)} />
                </>
              ) : null}
            </div>
          </div>
          <div className="flex items-center gap-2 border-t px-4 py-3 text-xs text-muted-foreground" data-testid="card-footer">
            {processing ? (
              <>
                <LoaderCircle className="h-3.5 w-3.5 animate-spin text-primary" aria-hidden="true" />
                <span className="tabular-nums">
                  {model.progress ? `${model.progress.current} / ${model.progress.total}` : `0 / ${count}`}
                </span>
                <span className="h-1 w-1 rounded-full bg-muted-foreground/50" />
                <span className="truncate">{model.progress?.message ?? ""}</span>
              </>
            ) : (
              <>
                <span className="tabular-nums">{`${n} / ${count}`}</span>
                <span className="h-1 w-1 rounded-full bg-muted-foreground/50" />
                <span className="truncate">{footerHint(model)}</span>
              </>
            )}
          </div>
        </section>
        <ActionBar model={model} />
      </div>
      {count > 1 ? <ThumbnailColumn model={model} /> : null}
    </div>
  );
}

function footerHint(model: WorkspaceModel): string {
  if (model.conversionState === "done") return "PowerPoint is ready";
  if (model.importedKind === "pdf") return "PDF pages will be rebuilt into one PowerPoint file";
  return "One merged PowerPoint file will be created";
}

function ArrowButton(props: { label: string; side: "left" | "right"; disabled: boolean; onClick: () => void }) {
  const Icon = props.side === "left" ? ChevronLeft : ChevronRight;
  return (
    <button
      type="button"
      aria-label={props.label}
      disabled={props.disabled}
      onClick={props.onClick}
      className={joinClassNames(
        "absolute top-1/2 flex h-9 w-9 -translate-y-1/2 items-center justify-center rounded-full border bg-background/90 shadow-sm",
        "hover:bg-background disabled:cursor-not-allowed disabled:opacity-40",
        props.side === "left" ? "left-3" : "right-3",
      )}
    >
      <Icon className="h-5 w-5" aria-hidden="true" />
    </button>
  );
}

const ACTION_BUTTON =
  "inline-flex h-9 items-center gap-2 rounded-md px-4 text-sm font-medium transition-colors disabled:cursor-not-allowed disabled:opacity-50";

function ActionBar({ model }: { model: WorkspaceModel }) {
  const { conversionState, engine } = model;
  return (
    <div className="flex h-16 shrink-0 items-center justify-end gap-2" data-testid="action-bar">
      {conversionState === "idle" ? (
        <button
          type="button"
          disabled={!model.canConvert}
          title={engine.ready ? undefined : engine.message}
          onClick={() => void model.convertImportedFiles()}
          className={joinClassNames(ACTION_BUTTON, "bg-primary text-primary-foreground hover:bg-primary/90")}
        >
          <Sparkles className="h-4 w-4" aria-hidden="true" />
          Convert to PowerPoint
        </button>
      ) : null}
      {conversionState === "done" && model.outputPath ? (
        <>
          <button
            type="button"
            onClick={() => void model.openResult()}
            className={joinClassNames(ACTION_BUTTON, "bg-primary text-primary-foreground hover:bg-primary/90")}
          >
            <ExternalLink className="h-4 w-4" aria-hidden="true" />
            Open in Office
          </button>
          <button
            type="button"
            disabled={model.saving}
            onClick={() => void model.saveResultAs()}
            className={joinClassNames(ACTION_BUTTON, "border bg-background hover:bg-muted")}
          >
            {model.saving ? (
              <LoaderCircle className="h-4 w-4 animate-spin" aria-hidden="true" />
            ) : (
              <Download className="h-4 w-4" aria-hidden="true" />
            )}
            {model.saving ? "Saving..." : "Save As"}
          </button>
        </>
      ) : null}
    </div>
  );
}

function ThumbnailColumn({ model }: { model: WorkspaceModel }) {
  return (
    <aside className="hidden w-[152px] shrink-0 flex-col gap-2 overflow-y-auto lg:flex" data-testid="thumbnails">
      <h3 className="text-xs font-semibold uppercase tracking-wide text-muted-foreground">Slides</h3>
      {model.files.map((file, index) => {
        const current = index === model.currentSlide;
        const preview = model.previews[index];
        return (
          <button
            key={`${file.name}-${index}`}
            type="button"
            onClick={() => model.setCurrentSlide(index)}
            className={joinClassNames(
              "flex flex-col gap-1 rounded-md border-2 p-1 text-left transition-colors",
              current ? "border-primary ring-2 ring-primary/30" : "border-transparent hover:border-border",
            )}
          >
            <span className="block aspect-video w-full overflow-hidden rounded bg-muted/40">
              {preview ? (
                // Off-screen thumbnails are not decoded: each holds a full-size page once decoded.
                <img
                  src={preview}
                  alt={`Thumbnail ${index + 1}`}
                  loading="lazy"
                  decoding="async"
                  className="h-full w-full object-cover"
                />
              ) : null}
            </span>
            <span className="text-xs text-muted-foreground">{`Slide ${index + 1}`}</span>
          </button>
        );
      })}
    </aside>
  );
}
