/** A filed presentation as the history commands describe it. */
export interface HistoryFile {
  name: string;
  path: string;
  size: number;
  modified: number;
}
