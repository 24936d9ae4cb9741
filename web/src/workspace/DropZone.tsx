import { useState, type DragEvent, type ReactNode } from "react";
import { joinClassNames } from "../lib/joinClassNames";
import { filterAccepted } from "./fileKinds";

export interface DropZoneProps {
  onFiles: (files: File[]) => void;
  accept?: string;
  className?: string;
  children?: ReactNode;
}

export function DropZone({ onFiles, accept, className, children }: DropZoneProps) {
  const [dragging, setDragging] = useState(false);

  const onDragOver = (event: DragEvent<HTMLDivElement>) => {
    // Without this the web view keeps the drop for itself.
    event.preventDefault();
    if (event.dataTransfer) event.dataTransfer.dropEffect = "copy";
    setDragging(true);
  };

  const onDragLeave = () => setDragging(false);

  const onDrop = (event: DragEvent<HTMLDivElement>) => {
    event.preventDefault();
    setDragging(false);
    const files = filterAccepted(Array.from(event.dataTransfer?.files ?? []), accept);
    if (files.length > 0) onFiles(files);
  };

  return (
    <div
      data-testid="drop-zone"
      onDragOver={onDragOver}
      onDragEnter={onDragOver}
      onDragLeave={onDragLeave}
      onDrop={onDrop}
      className={joinClassNames(
        "rounded-lg transition-shadow",
        dragging && "ring-2 ring-primary/30 ring-offset-2 ring-offset-background",
        className,
      )}
    >
      {children}
    </div>
  );
}
