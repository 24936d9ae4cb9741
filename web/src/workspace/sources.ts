import { FileImage, FileText, type LucideIcon } from "lucide-react";

export type WorkspaceSource = "images" | "pdf";

export interface SourceRow {
  accept: string;
  multiple: boolean;
  actionTitle: string;
  dropHint: string;
  emptyIcon: LucideIcon;
  accentClass: string;
}

export const SOURCE_TABLE: Record<WorkspaceSource, SourceRow> = {
  images: {
    accept: ".png,.jpg,.jpeg,.webp,.bmp",
    multiple: true,
    actionTitle: "Choose images",
    dropHint: "Drop files here",
    emptyIcon: FileImage,
    accentClass:
      "border-orange-200 bg-orange-50 text-orange-600 dark:border-orange-500/30 dark:bg-orange-500/10 dark:text-orange-200",
  },
  pdf: {
    accept: ".pdf",
    multiple: false,
    actionTitle: "Choose PDF",
    dropHint: "Drop one PDF here",
    emptyIcon: FileText,
    accentClass:
      "border-blue-200 bg-blue-50 text-blue-600 dark:border-blue-500/30 dark:bg-blue-500/10 dark:text-blue-200",
  },
};

export function isWorkspaceSource(value: string | undefined): value is WorkspaceSource {
  return value === "images" || value === "pdf";
}
