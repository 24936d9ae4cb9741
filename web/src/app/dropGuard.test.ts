import { afterEach, describe, expect, it } from "vitest";
import { installDropGuard } from "./dropGuard";

// jsdom has no DragEvent; a cancelable event with a dataTransfer stand-in behaves the same here.
function dragEvent(type: string) {
  const event = new Event(type, { bubbles: true, cancelable: true }) as Event & { dataTransfer: { dropEffect: string } };
  event.dataTransfer = { dropEffect: "copy" };
  return event;
}

let uninstall: () => void = () => {};
afterEach(() => {
  uninstall();
  document.body.innerHTML = "";
});

describe("drop guard", () => {
  it("cancels a file drop anywhere on the page, so the web view never navigates to the file", () => {
    uninstall = installDropGuard(window);
    const outside = document.createElement("p");
    document.body.append(outside);
    const over = dragEvent("dragover");
    outside.dispatchEvent(over);
    expect(over.defaultPrevented).toBe(true);
    expect(over.dataTransfer.dropEffect).toBe("none");
    const drop = dragEvent("drop");
    outside.dispatchEvent(drop);
    expect(drop.defaultPrevented).toBe(true);
  });

  it("leaves a drop zone's own acceptance alone", () => {
    uninstall = installDropGuard(window);
    const zone = document.createElement("div");
    zone.addEventListener("dragover", (event) => event.preventDefault());
    document.body.append(zone);
    const over = dragEvent("dragover");
    zone.dispatchEvent(over);
    expect(over.dataTransfer.dropEffect).toBe("copy");
  });

  it("stops guarding once removed", () => {
    installDropGuard(window)();
    const drop = dragEvent("drop");
    document.body.dispatchEvent(drop);
    expect(drop.defaultPrevented).toBe(false);
  });
});
