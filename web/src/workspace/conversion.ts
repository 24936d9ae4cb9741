import { fs, invoke, path } from "../bridge";
import type { ErasureMode } from "../settings/preferences";
import { buildPresentation, type ConversionProgress, type OcrResult } from "./pipeline";
import { dataUrlPayload } from "./texts";

export type ProgressReporter = (progress: ConversionProgress) => void;

/** The file's bytes as base64 text, read through a data URL. */
export function readFileAsBase64(file: File): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => {
      if (typeof reader.result !== "string" || reader.result.length === 0) {
        reject(new Error(`Unable to read ${file.name}`));
        return;
      }
      resolve(dataUrlPayload(reader.result));
    };
    reader.onerror = () => reject(reader.error ?? new Error(`Unable to read ${file.name}`));
    reader.readAsDataURL(file);
  });
}

export async function recognizeFile(file: File, erasureMode: ErasureMode): Promise<OcrResult> {
  const base64 = await readFileAsBase64(file);
  const answer = await invoke<OcrResult | null>("local_ocr_recognize", {
    file: base64,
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
