// Writes one .pptx from the imported files and their OCR results: per file a white slide, the
// erased page as a full-slide picture beneath everything, the editable text boxes and a note
// naming the source file.

import { unzipSync } from "fflate";
import PptxGenJS from "pptxgenjs";

import { readFileBytes } from "../lib/readFileBytes";
import { IMAGE_HEADER_BYTES, imageSizeFromHeader } from "./imageHeader";
import { chooseSlideSize, layoutPage } from "./layout";
import { repairPackageEntry } from "./packageRepair";
import { PictureStandIns } from "./pictureStandIns";
import { writeZip } from "./zipPackage";
import type { ImageSize, OcrResult, ProgressReporter } from "./types";

export const PRESENTATION_LAYOUT = "VORNELDA_LOCAL";
export const PRESENTATION_AUTHOR = "Vornelda";
export const PRESENTATION_COMPANY = "Vornelda";
export const PRESENTATION_SUBJECT = "Vornelda Desktop Beta";
export const PRESENTATION_TITLE = "Vornelda export";
export const SLIDE_BACKGROUND = "FFFFFF";
export const PPTX_MIME_TYPE = "application/vnd.openxmlformats-officedocument.presentationml.presentation";

/** A source file with the natural pixel size of its image. */
export interface PreparedImage {
  file: File;
  size: ImageSize;
}

export interface BuiltPresentation {
  blob: Blob;
  totalSlides: number;
}

/** Lets the image measurement be replaced where no image decoder is at hand. */
export interface PresentationOptions {
  measureImage?: (file: File) => Promise<ImageSize>;
}

export function readFileAsDataUrl(file: File): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => {
      if (typeof reader.result === "string") resolve(reader.result);
      else reject(new Error(`Unable to read ${file.name}`));
    };
    reader.onerror = () => {
      reject(reader.error ?? new Error(`Unable to read ${file.name}`));
    };
    reader.readAsDataURL(file);
  });
}

export function measureImage(dataUrl: string): Promise<ImageSize> {
  return new Promise((resolve, reject) => {
    const image = new Image();
    image.onload = () => {
      resolve({
        width: image.naturalWidth || image.width,
        height: image.naturalHeight || image.height,
      });
    };
    image.onerror = () => reject(new Error("Unable to inspect image size"));
    image.src = dataUrl;
  });
}

/** The first bytes of a file, enough for its image header; read errors as `readFileAsDataUrl` has them. */
export function readFileHeader(file: File): Promise<Uint8Array> {
  return readFileBytes(file, file.slice(0, IMAGE_HEADER_BYTES));
}

/** What a file's header told, or why it could not be read, kept until the file's turn. */
type HeaderReading = { size: ImageSize | null } | { error: unknown };

function readHeaderSize(file: File): Promise<HeaderReading> {
  return readFileHeader(file).then(
    (bytes) => ({ size: imageSizeFromHeader(bytes) }),
    (error: unknown) => ({ error }),
  );
}

/** A page's natural size: from its PNG or JPEG header when that tells it, else by decoding the whole image. */
async function sizeFromHeader(reading: HeaderReading, file: File): Promise<ImageSize> {
  if ("error" in reading) throw reading.error;
  return reading.size ?? measureImage(await readFileAsDataUrl(file));
}

/**
 * Every page's size, reported and measured one file after the other. The headers are all asked for
 * at once: read one by one, each read would give the page a turn, and in the conversion every turn
 * renders the progress anew, about a frame per file. A file whose header cannot be read fails in
 * its own turn, after the files before it, as it did when they were read one by one.
 */
export async function prepareImages(
  files: readonly File[],
  reporter?: ProgressReporter | null,
  options: PresentationOptions = {},
): Promise<PreparedImage[]> {
  const { measureImage: measure } = options;
  const headers = measure ? null : files.map(readHeaderSize);
  const prepared: PreparedImage[] = [];
  const total = files.length;
  for (let index = 0; index < total; index += 1) {
    const file = files[index];
    reporter?.({ phase: "prepare", message: `Preparing files ${index + 1}/${total}`, current: index + 1, total });
    const size = headers ? await sizeFromHeader(await headers[index], file) : await measure!(file);
    prepared.push({ file, size });
  }
  return prepared;
}

/** The library names the picture's type after the data URL's header; it cannot place anything else. */
function placeablePicture(erasedBackground: string | null | undefined): string | null {
  if (typeof erasedBackground !== "string" || erasedBackground === "") return null;
  return erasedBackground.toLowerCase().includes("base64,") ? erasedBackground : null;
}

/** Bits per byte of the sample's byte histogram: close to 8 for data that no DEFLATE can shrink. */
function byteEntropy(sample: Uint8Array): number {
  const counts = new Uint32Array(256);
  for (const byte of sample) counts[byte] += 1;
  let bits = 0;
  for (const count of counts) {
    if (count === 0) continue;
    const share = count / sample.length;
    bits -= share * Math.log2(share);
  }
  return bits;
}

/** How much of a picture the compressibility test looks at. */
const PICTURE_SAMPLE_BYTES = 64 * 1024;
/** Above this many bits per byte a picture is taken to be compressed through already. */
const INCOMPRESSIBLE_BITS_PER_BYTE = 7.8;

/**
 * DEFLATE level per entry. The XML parts shrink well and keep the normal level. Pictures are PNG
 * or JPEG, compressed already: one whose bytes are as dense as compressed data gets level 0 (its
 * DEFLATE stream holds the bytes as they are, at the cost of a copy), any other the fastest level
 * that still compresses.
 */
export function deflateLevelFor(entryName: string, bytes: Uint8Array): 0 | 1 | 6 {
  if (!entryName.startsWith("ppt/media/")) return 6;
  const sample = bytes.subarray(0, PICTURE_SAMPLE_BYTES);
  return sample.length > 0 && byteEntropy(sample) >= INCOMPRESSIBLE_BITS_PER_BYTE ? 0 : 1;
}

/**
 * The library stores every entry uncompressed once an output type is asked for, so the package is
 * packed anew with every entry DEFLATE-compressed. Its bare folder entries are no parts of the
 * package and cannot be compressed, so they are left out. On the way every part is mended where
 * the library breaks the rules Office checks before it opens a file, and the pictures take their
 * stand-ins' places.
 */
async function deflatePackage(stored: Blob, pictures: PictureStandIns): Promise<Blob> {
  const source = unzipSync(new Uint8Array(await stored.arrayBuffer()));
  const entryNames = Object.keys(source).filter((name) => !name.endsWith("/"));
  const entries = entryNames.map((name) => {
    const bytes = repairPackageEntry(name, pictures.resolve(name, source[name]), entryNames);
    return { name, bytes, level: deflateLevelFor(name, bytes) };
  });
  return new Blob([writeZip(entries, new Date())], { type: PPTX_MIME_TYPE });
}

/**
 * Builds the presentation. The answers are handed over: each entry of `results` is released (set to
 * null) as soon as its slide is built, so a long conversion does not hold every answer to the end.
 */
export async function buildPresentation(
  files: readonly File[],
  results: (OcrResult | null)[],
  reporter?: ProgressReporter | null,
  options: PresentationOptions = {},
): Promise<BuiltPresentation> {
  if (files.length === 0) throw new Error("Choose at least one image");

  const images = await prepareImages(files, reporter, options);
  const slideSize = chooseSlideSize(images[0].size);

  const pptx = new PptxGenJS();
  pptx.author = PRESENTATION_AUTHOR;
  pptx.company = PRESENTATION_COMPANY;
  pptx.subject = PRESENTATION_SUBJECT;
  pptx.title = PRESENTATION_TITLE;
  pptx.defineLayout({ name: PRESENTATION_LAYOUT, width: slideSize.width, height: slideSize.height });
  pptx.layout = PRESENTATION_LAYOUT;

  const pictures = new PictureStandIns();
  const total = images.length;
  images.forEach((image, index) => {
    reporter?.({ phase: "merge", message: `Restoring PowerPoint ${index + 1}/${total}`, current: index + 1, total });
    const slide = pptx.addSlide();
    slide.background = { color: SLIDE_BACKGROUND };

    const pages = results[index]?.pages;
    results[index] = null;
    const page = Array.isArray(pages) && pages.length > 0 ? pages[0] : null;
    const picture = placeablePicture(page?.erasedBackground);
    if (picture) {
      slide.addImage({ data: pictures.standIn(picture), x: 0, y: 0, w: slideSize.width, h: slideSize.height });
    }
    for (const box of layoutPage(page, image.size, slideSize)) {
      slide.addText(box.runs, box.options);
    }
    slide.addNotes(`Source image: ${image.file.name}`);
  });

  const written = await pptx.write({ outputType: "blob", compression: true });
  if (!(written instanceof Blob)) {
    throw new Error("PowerPoint generation returned an unsupported output");
  }
  const blob = await deflatePackage(written, pictures);

  reporter?.({ phase: "done", message: "PowerPoint is ready", current: total, total });
  return { blob, totalSlides: total };
}
