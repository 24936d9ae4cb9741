const IMAGE_EXTENSIONS = [".png", ".jpg", ".jpeg", ".webp", ".bmp"];

export function isImageFile(file: File): boolean {
  const name = file.name.toLowerCase();
  return file.type.startsWith("image/") || IMAGE_EXTENSIONS.some((extension) => name.endsWith(extension));
}

/** The files whose lower-cased name ends with one of the accepted extensions; all of them without a list. */
export function filterAccepted(files: File[], accept: string | undefined): File[] {
  const extensions = (accept ?? "")
    .split(",")
    .map((entry) => entry.trim().toLowerCase())
    .filter((entry) => entry.length > 0);
  if (extensions.length === 0) return files;
  return files.filter((file) => {
    const name = file.name.toLowerCase();
    return extensions.some((extension) => name.endsWith(extension));
  });
}
