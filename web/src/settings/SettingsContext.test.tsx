import { act, render } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { SettingsProvider, useSettings, type SettingsContextValue } from "./SettingsContext";

let seen: SettingsContextValue;
function Probe() {
  seen = useSettings();
  return null;
}

const mount = () =>
  render(
    <SettingsProvider>
      <Probe />
    </SettingsProvider>,
  );

describe("SettingsContext", () => {
  it.each([
    [null, null],
    ["", null],
    ["   ", null],
    ["  /srv/decks \n", "/srv/decks"],
    ["/home/me/History", "/home/me/History"],
  ])("starts from the stored folder %j as %j", (stored, expected) => {
    if (stored !== null) window.localStorage.setItem("vornelda.historyDirectory", stored);
    mount();
    expect(seen.historyDirectory).toBe(expected);
  });

  it("starts with the standard eraser whatever was stored", () => {
    window.localStorage.setItem("vornelda.erasureMode", "precise");
    mount();
    expect(seen.erasureMode).toBe("standard");
  });

  it("stores the eraser choice", () => {
    mount();
    act(() => seen.setErasureMode("precise"));
    expect(seen.erasureMode).toBe("precise");
    expect(window.localStorage.getItem("vornelda.erasureMode")).toBe("precise");
  });

  it.each([
    [" /data/out ", "/data/out", "/data/out"],
    ["   ", null, null],
    [null, null, null],
  ])("setHistoryDirectory(%j) holds %j and stores %j", (given, held, stored) => {
    window.localStorage.setItem("vornelda.historyDirectory", "/old");
    mount();
    act(() => seen.setHistoryDirectory(given));
    expect(seen.historyDirectory).toBe(held);
    expect(window.localStorage.getItem("vornelda.historyDirectory")).toBe(stored);
  });

  it("reads defaults and ignores changes outside a provider", () => {
    render(<Probe />);
    act(() => seen.setHistoryDirectory("/x"));
    expect(seen.historyDirectory).toBeNull();
    expect(seen.erasureMode).toBe("standard");
    expect(window.localStorage.getItem("vornelda.historyDirectory")).toBeNull();
  });
});
