/**
 * A file's bytes, or those of a part of it (a slice), through the web view's file reader. A read
 * error fails with the reader's error, or "Unable to read {file name}" when it gives none.
 */
export function readFileBytes(file: File, part: Blob = file): Promise<Uint8Array> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => {
      if (reader.result instanceof ArrayBuffer) resolve(new Uint8Array(reader.result));
      else reject(new Error(`Unable to read ${file.name}`));
    };
    reader.onerror = () => {
      reject(reader.error ?? new Error(`Unable to read ${file.name}`));
    };
    reader.readAsArrayBuffer(part);
  });
}
