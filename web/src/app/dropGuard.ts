/**
 * A file dropped outside a drop zone would make the web view navigate to it and lose the whole UI
 * state. Drop zones cancel their own drag events; every drag that reaches the window uncancelled
 * is refused here, and every drop is cancelled.
 */
export function installDropGuard(target: Window): () => void {
  const refuseDrag = (event: DragEvent) => {
    if (event.defaultPrevented) return;
    event.preventDefault();
    if (event.dataTransfer) event.dataTransfer.dropEffect = "none";
  };
  const cancelDrop = (event: DragEvent) => {
    event.preventDefault();
  };
  target.addEventListener("dragover", refuseDrag);
  target.addEventListener("drop", cancelDrop);
  return () => {
    target.removeEventListener("dragover", refuseDrag);
    target.removeEventListener("drop", cancelDrop);
  };
}
