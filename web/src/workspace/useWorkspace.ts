import { useCallback, useEffect, useRef, useState } from "react";
import { toast } from "sonner";
import { dialog, fs, invoke } from "../bridge";
import { useLocalOcr } from "../engine/LocalOcrContext";
import { errorText } from "../lib/errorText";
import { useSettings } from "../settings/SettingsContext";
import { convertFiles, writeCacheFile } from "./conversion";
import { isImageFile } from "./fileKinds";
import type { ConversionState } from "./headerStatus";
import { sortFilesByName } from "./naturalSort";
import { isPdfFile, readPdfInfo, renderPdfPages, type ConversionProgress } from "./pipeline";
import type { WorkspaceSource } from "./sources";
import { convertedSlidesText, fileNameOfPath, loadedPagesText, renderPercent, withPptxExtension } from "./texts";

export type ImportedKind = WorkspaceSource;

export const PDF_RENDER_SCALE = 1.5;

function revokeAll(urls: string[]) {
  for (const url of urls) URL.revokeObjectURL(url);
}

/** The workspace's state and actions; the state lives as long as the screen. */
export function useWorkspace(source: WorkspaceSource) {
  const engine = useLocalOcr();
  const settings = useSettings();

  const [files, setFiles] = useState<File[]>([]);
  const [previews, setPreviews] = useState<string[]>([]);
  const [conversionState, setConversionState] = useState<ConversionState>("idle");
  const [progress, setProgress] = useState<ConversionProgress | null>(null);
  const [outputPath, setOutputPath] = useState<string | null>(null);
  const [currentSlide, setCurrentSlide] = useState(0);
  const [saving, setSaving] = useState(false);
  const [importing, setImporting] = useState(false);
  const [importMessage, setImportMessage] = useState("");
  const [importPercent, setImportPercent] = useState<number | null>(null);
  const [importedKind, setImportedKind] = useState<ImportedKind | null>(null);

  // Guards read at event time, so two quick events cannot both pass a stale render's check.
  const importingRef = useRef(false);
  const savingRef = useRef(false);
  const convertingRef = useRef(false);
  const previewsRef = useRef<string[]>([]);

  const busy = importing || conversionState === "processing";
  const canConvert = files.length > 0 && engine.ready && !busy;

  useEffect(() => {
    console.debug("[desktop-beta] local processing ready", { pipeline: "local document pages to pptx" });
    return () => revokeAll(previewsRef.current);
  }, []);

  const replacePreviews = useCallback((next: string[]) => {
    revokeAll(previewsRef.current);
    previewsRef.current = next;
    setPreviews(next);
  }, []);

  const setImportedFiles = useCallback(
    (incoming: File[], kind: ImportedKind) => {
      const sorted = sortFilesByName(incoming);
      replacePreviews(sorted.map((file) => URL.createObjectURL(file)));
      setFiles(sorted);
      setImportedKind(kind);
      setConversionState("idle");
      setProgress(null);
      setOutputPath(null);
      setCurrentSlide(0);
    },
    [replacePreviews],
  );

  const clearImportedFiles = useCallback(() => {
    replacePreviews([]);
    setFiles([]);
    setConversionState("idle");
    setProgress(null);
    setOutputPath(null);
    setCurrentSlide(0);
    setImportedKind(null);
    importingRef.current = false;
    setImporting(false);
    setImportMessage("");
    setImportPercent(null);
  }, [replacePreviews]);

  const importImages = useCallback(
    (chosen: File[]) => {
      const images = chosen.filter(isImageFile);
      if (images.length === 0) {
        toast.error("Choose one or more image files");
        return;
      }
      setImportedFiles(images, "images");
    },
    [setImportedFiles],
  );

  const importPdf = useCallback(
    async (chosen: File[]) => {
      const pdfCount = chosen.filter(isPdfFile).length;
      if (chosen.length !== 1 || pdfCount !== 1) {
        toast.error("Choose exactly one PDF file");
        return;
      }
      const [pdf] = chosen;
      importingRef.current = true;
      setImporting(true);
      setImportMessage("Analyzing PDF...");
      setImportPercent(0);
      try {
        const { pageCount } = await readPdfInfo(pdf);
        setImportMessage(`Rendering ${pageCount} PDF pages...`);
        setImportPercent(5);
        const pages = await renderPdfPages(pdf, PDF_RENDER_SCALE, (page: number, total: number) => {
          setImportMessage(`Rendering page ${page}/${total}...`);
          setImportPercent(renderPercent(page, total));
        });
        setImportMessage("Preparing page previews...");
        setImportPercent(100);
        setImportedFiles(pages, "pdf");
        toast.success(loadedPagesText(pages.length));
      } catch (error) {
        toast.error(errorText(error));
      } finally {
        importingRef.current = false;
        setImporting(false);
        setImportMessage("");
        setImportPercent(null);
      }
    },
    [setImportedFiles],
  );

  const chooseFiles = useCallback(
    (chosen: File[]) => {
      if (importingRef.current || chosen.length === 0) return;
      if (source === "pdf") void importPdf(chosen);
      else importImages(chosen);
    },
    [source, importPdf, importImages],
  );

  const convertImportedFiles = useCallback(async () => {
    if (!canConvert || convertingRef.current) return;
    convertingRef.current = true;
    const set = files;
    const kind = importedKind ?? "images";
    setConversionState("processing");
    setOutputPath(null);
    let cachePath: string;
    let totalSlides: number;
    try {
      const built = await convertFiles(set, settings.erasureMode, setProgress);
      totalSlides = built.totalSlides;
      setProgress({ phase: "save", message: "Saving PowerPoint...", current: set.length, total: set.length });
      cachePath = await writeCacheFile(built.blob);
    } catch (error) {
      const message = errorText(error);
      setConversionState("error");
      setProgress({ phase: "merge", message, current: 0, total: set.length });
      toast.error(message);
      convertingRef.current = false;
      return;
    }
    try {
      await invoke("save_history_file", {
        sourcePath: cachePath,
        historyDir: settings.historyDirectory,
        sourceKind: kind,
      });
    } catch (error) {
      toast.error(`History save failed: ${errorText(error)}`);
    }
    setOutputPath(cachePath);
    setProgress({ phase: "done", message: "PowerPoint is ready", current: totalSlides, total: totalSlides });
    setConversionState("done");
    convertingRef.current = false;
    toast.success(convertedSlidesText(totalSlides));
  }, [canConvert, files, importedKind, settings.erasureMode, settings.historyDirectory]);

  const openResult = useCallback(async () => {
    if (!outputPath) return;
    try {
      await invoke("open_file", { path: outputPath });
    } catch (error) {
      toast.error(`Failed to open: ${errorText(error)}`);
    }
  }, [outputPath]);

  const saveResultAs = useCallback(async () => {
    if (savingRef.current || !outputPath) return;
    savingRef.current = true;
    setSaving(true);
    try {
      const chosen = await dialog.save({
        defaultPath: "slides.pptx",
        filters: [{ name: "PowerPoint", extensions: ["pptx"] }],
      });
      if (!chosen) return;
      // A name typed without an extension would give a file no program opens as a presentation.
      const target = withPptxExtension(chosen);
      const bytes = await fs.readFile(outputPath);
      await fs.writeFile(target, bytes);
      toast.success(`Saved to ${fileNameOfPath(target)}`);
    } catch (error) {
      toast.error(errorText(error));
    } finally {
      savingRef.current = false;
      setSaving(false);
    }
  }, [outputPath]);

  const stepSlide = useCallback(
    (delta: number) => setCurrentSlide((index) => Math.min(Math.max(index + delta, 0), Math.max(files.length - 1, 0))),
    [files.length],
  );

  return {
    engine,
    files,
    previews,
    conversionState,
    progress,
    outputPath,
    currentSlide,
    setCurrentSlide,
    stepSlide,
    saving,
    importing,
    importMessage,
    importPercent,
    importedKind,
    busy,
    canConvert,
    chooseFiles,
    clearImportedFiles,
    convertImportedFiles,
    openResult,
    saveResultAs,
  };
}

export type WorkspaceModel = ReturnType<typeof useWorkspace>;
