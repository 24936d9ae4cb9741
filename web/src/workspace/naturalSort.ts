const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: "base" });

/** Runs of digits compare by value; case and accents are ignored. */
export function naturalCompare(a: string, b: string): number {
  return collator.compare(a, b);
}

/** Sorted by name; names that compare equal keep the order they came in. */
export function sortFilesByName<T extends { name: string }>(files: readonly T[]): T[] {
  return [...files].sort((a, b) => naturalCompare(a.name, b.name));
}
