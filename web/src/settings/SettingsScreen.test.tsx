import { act, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { LocalOcrProvider } from "../engine/LocalOcrContext";
import { DEFAULT_LOCAL_OCR_STATUS, type LocalOcrStatus } from "../engine/types";
import { ThemeProvider } from "../theme/ThemeContext";
import { SettingsProvider } from "./SettingsContext";
import { SettingsScreen } from "./SettingsScreen";

const mocks = vi.hoisted(() => ({
  invoke: vi.fn(),
  dialogOpen: vi.fn(),
  toast: { success: vi.fn(), info: vi.fn(), error: vi.fn() },
  log: [] as string[],
}));

vi.mock("../bridge", () => ({
  invoke: mocks.invoke,
  listen: vi.fn(async () => () => {}),
  dialog: { open: mocks.dialogOpen },
  process: { relaunch: vi.fn() },
}));
vi.mock("sonner", () => ({ toast: mocks.toast }));

const readyStatus: LocalOcrStatus = { ...DEFAULT_LOCAL_OCR_STATUS, ready: true, ocr_ready: true, rapid_ready: true, venv_ready: true };
let status: LocalOcrStatus;

interface Deferred {
  resolve: (value?: unknown) => void;
  reject: (error: unknown) => void;
}
/** Commands that wait for the test to answer them, by name. */
let held: Record<string, Deferred[]>;
let holding: Set<string>;

function hold(name: string) {
  holding.add(name);
}
async function settle(name: string, outcome: { error?: unknown } = {}) {
  const call = held[name]?.shift();
  if (!call) throw new Error(`no waiting ${name}`);
  await act(async () => {
    if ("error" in outcome) call.reject(outcome.error);
    else call.resolve(null);
  });
}

let showScreen: (shown: boolean) => void;
function Harness() {
  const [shown, setShown] = useState(false);
  showScreen = setShown;
  return shown ? <SettingsScreen /> : null;
}

async function flush() {
  await act(async () => {});
}

/** Mounts the providers, lets the first status arrive, then opens the screen. */
async function openSettings(engine: Partial<LocalOcrStatus> = {}) {
  status = { ...readyStatus, ...engine };
  render(
    <ThemeProvider>
      <SettingsProvider>
        <LocalOcrProvider>
          <Harness />
        </LocalOcrProvider>
      </SettingsProvider>
    </ThemeProvider>,
  );
  await flush();
  mocks.log.length = 0;
  await reopen();
}
async function reopen() {
  act(() => showScreen(false));
  act(() => showScreen(true));
  await flush();
}

/** Sends a status as the engine's "local-ocr-status" event would, through a query answer. */
async function engineReports(engine: Partial<LocalOcrStatus>) {
  status = { ...status, ...engine };
  await act(async () => {
    vi.advanceTimersByTime(5000);
  });
}

const group = (label: string) => screen.getByRole("group", { name: label });
const option = (label: string, text: string) =>
  Array.from(group(label).querySelectorAll("button")).find((b) => b.textContent === text) as HTMLButtonElement;
const selected = (label: string) =>
  Array.from(group(label).querySelectorAll("button")).find((b) => b.getAttribute("aria-pressed") === "true")?.textContent;
const rowValue = (label: string) => {
  const title = screen.getByText(label, { selector: "div" });
  return title.nextElementSibling?.textContent ?? null;
};
const erasureWrites = () => mocks.log.filter((entry) => entry.startsWith("store "));
const calls = (name: string) => mocks.invoke.mock.calls.filter(([called]) => called === name);

beforeEach(() => {
  vi.useFakeTimers();
  held = {};
  holding = new Set();
  mocks.log.length = 0;
  mocks.invoke.mockReset();
  mocks.invoke.mockImplementation((name: string, args: Record<string, unknown> = {}) => {
    if (name !== "local_ocr_status") mocks.log.push(name);
    if (holding.has(name)) {
      return new Promise((resolve, reject) => (held[name] ??= []).push({ resolve, reject }));
    }
    if (name === "local_ocr_status") return Promise.resolve(status);
    if (name === "get_history_directory") return Promise.resolve(args.historyDir ?? "/data/com.vornelda.desktop.beta/History");
    if (name === "install_lama") {
      status = { ...status, lama_ready: true };
      return Promise.resolve(null);
    }
    if (name === "set_ocr_provider") {
      status = { ...status, ocr_provider: String(args.provider) };
      return Promise.resolve(null);
    }
    return Promise.reject(`unexpected ${name}`);
  });
  mocks.dialogOpen.mockReset();
  Object.values(mocks.toast).forEach((fn) => fn.mockReset());
  const setItem = Storage.prototype.setItem;
  vi.spyOn(Storage.prototype, "setItem").mockImplementation(function (this: Storage, key: string, value: string) {
    if (key === "vornelda.erasureMode") mocks.log.push(`store ${value}`);
    return setItem.call(this, key, value);
  });
  vi.spyOn(console, "debug").mockImplementation(() => {});
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("SettingsScreen", () => {
  it("shows the five rows with their value lines and controls", async () => {
    await openSettings({ lama_ready: true });
    expect(screen.getByRole("heading", { name: "Settings" })).toBeTruthy();
    expect(rowValue("Appearance")).toBe("Light");
    expect(selected("Appearance")).toBe("Light");
    expect(rowValue("Text Recognition Model")).toBe("Fast local recognition");
    expect(selected("Text Recognition Model")).toBe("Fast");
    expect(rowValue("Text Eraser Model")).toBe("Precise cleanup");
    expect(selected("Text Eraser Model")).toBe("Advance");
    expect(rowValue("File Storage Location")).toBe("/data/com.vornelda.desktop.beta/History");
    expect(rowValue("App Update")).toBe("Ready to check");
    expect(screen.getByRole("button", { name: "Change" })).toBeTruthy();
    expect(screen.getByRole("button", { name: "Check Update" })).toBeTruthy();

    const coming = option("Text Recognition Model", "Advance");
    expect(coming.title).toBe("Coming soon");
    expect(coming.getAttribute("aria-disabled")).toBe("true");
    expect(coming.disabled).toBe(false);
    fireEvent.click(coming);
    await flush();
    expect(calls("set_ocr_provider")).toHaveLength(0);
  });

  it("runs its three opening effects in order: folder, standard eraser, then precise when LaMa is there", async () => {
    await openSettings({ lama_ready: true });
    expect(mocks.log).toEqual(["get_history_directory", "store standard", "store precise"]);
  });

  it("keeps Default when chosen with LaMa installed, until the screen opens again", async () => {
    await openSettings({ lama_ready: true });
    fireEvent.click(option("Text Eraser Model", "Default"));
    await flush();
    expect(selected("Text Eraser Model")).toBe("Default");
    expect(rowValue("Text Eraser Model")).toBe("Fast cleanup");
    expect(window.localStorage.getItem("vornelda.erasureMode")).toBe("standard");
    // A status answer that changes nothing else does not pick precise again.
    await engineReports({ message: "still running" });
    expect(selected("Text Eraser Model")).toBe("Default");

    await reopen();
    expect(selected("Text Eraser Model")).toBe("Advance");
  });

  it("installs LaMa in the background when the environment is ready, without a toast", async () => {
    hold("install_lama");
    await openSettings({ lama_ready: false });
    expect(calls("install_lama")).toHaveLength(1);
    expect(group("Text Eraser Model").className).toContain("opacity-60");
    expect(option("Text Eraser Model", "Default").disabled).toBe(true);
    expect(option("Text Eraser Model", "Advance").querySelector(".animate-spin")).not.toBeNull();
    expect(selected("Text Eraser Model")).toBe("Default");

    status = { ...status, lama_ready: true };
    await settle("install_lama");
    expect(selected("Text Eraser Model")).toBe("Advance");
    expect(option("Text Eraser Model", "Default").disabled).toBe(false);
    expect(option("Text Eraser Model", "Advance").querySelector(".animate-spin")).toBeNull();
    expect(Object.values(mocks.toast).every((fn) => fn.mock.calls.length === 0)).toBe(true);
  });

  it("writes a console line and nothing else when the background install fails, and does not retry it", async () => {
    hold("install_lama");
    await openSettings({ lama_ready: false });
    await settle("install_lama", { error: "Failed to download LaMa model: connection reset" });
    expect(console.debug).toHaveBeenCalledWith("[desktop-beta] background LaMa install skipped", "Failed to download LaMa model: connection reset");
    expect(Object.values(mocks.toast).every((fn) => fn.mock.calls.length === 0)).toBe(true);
    expect(selected("Text Eraser Model")).toBe("Default");
    expect(option("Text Eraser Model", "Advance").disabled).toBe(false);

    // Neither a new status, nor a change of the environment flag back and forth, nor a change
    // of the eraser or folder starts a second background install in this opening.
    await engineReports({ venv_ready: false });
    await engineReports({ venv_ready: true });
    fireEvent.click(option("Text Eraser Model", "Default"));
    await flush();
    expect(calls("install_lama")).toHaveLength(1);
  });

  it("joins a background install that an earlier opening started instead of starting another", async () => {
    hold("install_lama");
    await openSettings({ lama_ready: false });
    await reopen();
    expect(calls("install_lama")).toHaveLength(1);
    expect(option("Text Eraser Model", "Advance").querySelector(".animate-spin")).not.toBeNull();
    status = { ...status, lama_ready: true };
    await settle("install_lama");
    expect(selected("Text Eraser Model")).toBe("Advance");
  });

  it.each([
    ["succeeds", {}, "success", "Precise erasing is ready", "Advance"],
    ["is refused", { error: "OCR environment is not ready" }, "error", "Failed to install: OCR environment is not ready", "Default"],
    ["fails with an error object", { error: new Error("disk full") }, "error", "Failed to install: disk full", "Default"],
  ] as const)("choosing Advance without LaMa installs it; when that %s", async (_name, outcome, kind, text, after) => {
    hold("install_lama");
    await openSettings({ lama_ready: false, venv_ready: false });
    expect(calls("install_lama")).toHaveLength(0);
    fireEvent.click(option("Text Eraser Model", "Advance"));
    await flush();
    expect(calls("install_lama")).toHaveLength(1);
    expect(option("Text Eraser Model", "Advance").querySelector(".animate-spin")).not.toBeNull();
    await settle("install_lama", outcome);
    expect(mocks.toast[kind]).toHaveBeenCalledWith(text);
    expect(selected("Text Eraser Model")).toBe(after);
    expect(option("Text Eraser Model", "Advance").disabled).toBe(false);
  });

  it("switches from paddle to rapid with a toast, and shows a failed switch", async () => {
    hold("set_ocr_provider");
    await openSettings({ lama_ready: true, ocr_provider: "paddle", ocr_model_type: "server" });
    expect(selected("Text Recognition Model")).toBe("Advance");
    expect(rowValue("Text Recognition Model")).toBe("Accurate recognition");

    fireEvent.click(option("Text Recognition Model", "Fast"));
    await flush();
    expect(calls("set_ocr_provider").map(([, args]) => args)).toEqual([{ provider: "rapid" }]);
    expect(option("Text Recognition Model", "Fast").disabled).toBe(true);
    expect(option("Text Recognition Model", "Fast").querySelector(".animate-spin")).not.toBeNull();
    await settle("set_ocr_provider", { error: "Failed to start sidecar: port in use" });
    expect(mocks.toast.error).toHaveBeenCalledWith("Failed to switch OCR: Failed to start sidecar: port in use");
    expect(selected("Text Recognition Model")).toBe("Advance");
    expect(option("Text Recognition Model", "Fast").disabled).toBe(false);

    fireEvent.click(option("Text Recognition Model", "Fast"));
    await flush();
    status = { ...status, ocr_provider: "rapid" };
    await settle("set_ocr_provider");
    expect(mocks.toast.success).toHaveBeenCalledWith("Fast OCR is ready");
    expect(selected("Text Recognition Model")).toBe("Fast");
    expect(rowValue("Text Recognition Model")).toBe("Fast local recognition");

    fireEvent.click(option("Text Recognition Model", "Fast"));
    await flush();
    expect(calls("set_ocr_provider")).toHaveLength(2);
  });

  it("changes the history folder through the folder dialog; a cancel or a failing dialog changes nothing", async () => {
    await openSettings({ lama_ready: true });
    mocks.dialogOpen.mockResolvedValueOnce(null);
    fireEvent.click(screen.getByRole("button", { name: "Change" }));
    await flush();
    expect(mocks.dialogOpen).toHaveBeenCalledWith({ directory: true, multiple: false, title: "Choose history folder" });
    mocks.dialogOpen.mockRejectedValueOnce("dialog failed");
    fireEvent.click(screen.getByRole("button", { name: "Change" }));
    await flush();
    expect(calls("get_history_directory")).toHaveLength(1);
    expect(window.localStorage.getItem("vornelda.historyDirectory")).toBeNull();

    mocks.dialogOpen.mockResolvedValueOnce("/home/me/Decks");
    fireEvent.click(screen.getByRole("button", { name: "Change" }));
    await flush();
    expect(window.localStorage.getItem("vornelda.historyDirectory")).toBe("/home/me/Decks");
    expect(calls("get_history_directory").map(([, args]) => args)).toEqual([{ historyDir: null }, { historyDir: "/home/me/Decks" }]);
    expect(rowValue("File Storage Location")).toBe("/home/me/Decks");
    // The folder does not move the eraser.
    expect(erasureWrites()).toEqual(["store standard", "store precise"]);
  });

  it.each([
    ["a stored folder", "/srv/decks", "/srv/decks"],
    ["no stored folder", null, null],
  ])("falls back to %s when the folder cannot be resolved", async (_name, stored, shown) => {
    if (stored) window.localStorage.setItem("vornelda.historyDirectory", stored);
    hold("get_history_directory");
    await openSettings({ lama_ready: true });
    await settle("get_history_directory", { error: "Unable to resolve app data directory: no home" });
    expect(rowValue("File Storage Location")).toBe(shown);
    expect(Object.values(mocks.toast).every((fn) => fn.mock.calls.length === 0)).toBe(true);
  });

  it("shows a stored system theme as Light and replaces it when a theme is chosen", async () => {
    window.localStorage.setItem("theme", "system");
    window.matchMedia = ((query: string) => ({ matches: true, media: query, addEventListener() {}, removeEventListener() {} })) as unknown as typeof window.matchMedia;
    await openSettings({ lama_ready: true });
    expect(rowValue("Appearance")).toBe("Light");
    expect(selected("Appearance")).toBe("Light");
    fireEvent.click(option("Appearance", "Dark"));
    expect(window.localStorage.getItem("theme")).toBe("dark");
    expect(document.documentElement.classList.contains("dark")).toBe(true);
    expect(rowValue("Appearance")).toBe("Dark");
    fireEvent.click(option("Appearance", "Light"));
    expect(window.localStorage.getItem("theme")).toBe("light");
    expect(document.documentElement.classList.contains("dark")).toBe(false);
  });
});
