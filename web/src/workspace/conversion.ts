import { base64Argument, fs, invoke, path } from "../bridge";
import { readFileBytes } from "../lib/readFileBytes";
import type { ErasureMode } from "../settings/preferences";
import { buildPresentation, type ConversionProgress, type OcrResult } from "./pipeline";

export type ProgressReporter = (progress: ConversionProgress) => void;

// The command receives the file as base64 text; the bytes travel raw and the native side encodes
// them (see base64Argument).
export async function recognizeFile(file: File, erasureMode: ErasureMode): Promise<OcrResult> {
  const bytes = await readFileBytes(file);
  const answer = await invoke<OcrResult | null>("local_ocr_recognize", {
    file: base64Argument(bytes),
    filename: file.name,
    erasureMode,
  });
  if (!answer || answer.status !== "ok") throw new Error("Local OCR did not return a usable result");
  return answer;
}

/** Recognises the pages one request at a time, in order, then builds one presentation. */
export async function convertFiles(
  files: File[],
  erasureMode: ErasureMode,
  report: ProgressReporter,
): Promise<{ blob: Blob; totalSlides: number }> {
  const results: OcrResult[] = [];
  const total = files.length;
  for (const [index, file] of files.entries()) {
    const current = index + 1;
    report({ phase: "ocr", message: `Recognizing text ${current}/${total}`, current, total });
    results.push(await recognizeFile(file, erasureMode));
  }
  return buildPresentation(files, results, report);
}

/** Writes the presentation into the cache folder's pptx folder and returns its path. */
export async function writeCacheFile(blob: Blob): Promise<string> {
  const folder = `${await path.appCacheDir()}/pptx`;
  if (!(await fs.exists(folder))) await fs.mkdir(folder, { recursive: true });
  const target = `${folder}/desktop-beta-${Date.now()}.pptx`;
  await fs.writeFile(target, new Uint8Array(await blob.arrayBuffer()));
  return target;
}
