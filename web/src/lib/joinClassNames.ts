import { clsx, type ClassValue } from "clsx";
import { twMerge } from "tailwind-merge";

/** Joins class inputs; of two conflicting utility classes the later one wins. */
export function joinClassNames(...inputs: ClassValue[]): string {
  return twMerge(clsx(inputs));
}
