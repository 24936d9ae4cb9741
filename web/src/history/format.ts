const KIB = 1024;
const MIB = 1024 * 1024;

/** Bytes as B, KB or MB (1024-based, one decimal above bytes); there is no larger unit. */
export function formatFileSize(bytes: number): string {
  if (bytes < KIB) return `${bytes} B`;
  if (bytes < MIB) return `${(bytes / KIB).toFixed(1)} KB`;
  return `${(bytes / MIB).toFixed(1)} MB`;
}

/** A file's modification time in the web view's locale; 0 means the time could not be read. */
export function formatModifiedTime(milliseconds: number): string {
  if (milliseconds === 0) return "Unknown";
  return new Intl.DateTimeFormat(undefined, { dateStyle: "medium", timeStyle: "short" }).format(new Date(milliseconds));
}
