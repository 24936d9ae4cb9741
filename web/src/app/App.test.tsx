import { act, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { App } from "./App";
import { WEBSITE_URL } from "./config";

const bridge = vi.hoisted(() => ({ invoke: vi.fn(), shellOpen: vi.fn() }));

vi.mock("../bridge", () => ({
  invoke: bridge.invoke,
  listen: vi.fn(async () => () => {}),
  shell: { open: bridge.shellOpen },
  dialog: { save: vi.fn(), open: vi.fn() },
  fs: { exists: vi.fn(), mkdir: vi.fn(), readFile: vi.fn(), writeFile: vi.fn() },
  path: { appCacheDir: vi.fn() },
}));

vi.mock("../workspace/pipeline", () => ({
  buildPresentation: vi.fn(),
  isPdfFile: (file: File) => file.name.toLowerCase().endsWith(".pdf"),
  readPdfInfo: vi.fn(),
  renderPdfPages: vi.fn(),
}));

type SchemeListener = () => void;
let systemDark = false;
const schemeListeners = new Set<SchemeListener>();

function installMatchMedia() {
  window.matchMedia = ((query: string) => ({
    get matches() {
      return query === "(prefers-color-scheme: dark)" && systemDark;
    },
    media: query,
    addEventListener: (_type: string, listener: SchemeListener) => schemeListeners.add(listener),
    removeEventListener: (_type: string, listener: SchemeListener) => schemeListeners.delete(listener),
  })) as unknown as typeof window.matchMedia;
}

function setSystemDark(dark: boolean) {
  systemDark = dark;
  act(() => schemeListeners.forEach((listener) => listener()));
}

async function renderAt(path: string) {
  window.history.replaceState(null, "", path);
  const view = render(<App />);
  await act(async () => {});
  return view;
}

function brandLink(): HTMLAnchorElement {
  const link = document.querySelector<HTMLAnchorElement>("aside a[target=_blank]");
  if (!link) throw new Error("no brand link");
  return link;
}

const isDark = () => document.documentElement.classList.contains("dark");

beforeEach(() => {
  systemDark = false;
  schemeListeners.clear();
  installMatchMedia();
  bridge.invoke.mockReset();
  bridge.invoke.mockRejectedValue("not in this test");
  bridge.shellOpen.mockReset();
  URL.createObjectURL = vi.fn(() => "blob:preview");
  URL.revokeObjectURL = vi.fn();
  vi.spyOn(console, "debug").mockImplementation(() => {});
});

afterEach(() => {
  vi.restoreAllMocks();
});

describe("application frame", () => {
  it.each(["/", "/workspace", "/workspace/other"])("lands %s on /workspace/images without keeping it in history", async (path) => {
    const lengthBefore = window.history.length;
    await renderAt(path);
    expect(window.location.pathname).toBe("/workspace/images");
    expect(window.history.length).toBe(lengthBefore);
    expect(screen.getByText("Choose images")).toBeTruthy();
  });

  it("marks only the current workspace item as the current page", async () => {
    await renderAt("/workspace/pdf");
    const pdf = screen.getByRole("link", { name: "PDF" });
    const images = screen.getByRole("link", { name: "Images" });
    expect(pdf.getAttribute("aria-current")).toBe("page");
    expect(images.getAttribute("aria-current")).toBeNull();
    expect(screen.getByRole("link", { name: "Workspace" }).getAttribute("aria-current")).toBeNull();
    expect(screen.getByText("Choose PDF")).toBeTruthy();
  });

  it("leaves the main area empty on an unknown path while the sidebar stays", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    await renderAt("/nowhere");
    expect(screen.getByRole("link", { name: "History" })).toBeTruthy();
    expect(document.querySelector("main")?.textContent).toBe("");
    expect(warn).toHaveBeenCalledWith(expect.stringContaining("No routes matched"));
  });

  it("shows the engine's start-up text with an amber dot before any answer", async () => {
    bridge.invoke.mockImplementation(() => new Promise(() => {}));
    await renderAt("/workspace/images");
    const status = screen.getByTestId("workspace-status");
    expect(status.textContent).toContain("Starting local OCR engine");
    expect(status.getAttribute("data-tone")).toBe("amber");
  });

  describe("theme", () => {
    it("shows light with no stored theme and stores nothing", async () => {
      await renderAt("/workspace/images");
      expect(isDark()).toBe(false);
      expect(window.localStorage.getItem("theme")).toBeNull();
    });

    it.each([
      ["dark", true],
      ["light", false],
      ["purple", false],
    ])("shows the stored theme %s as dark: %s", async (stored, dark) => {
      window.localStorage.setItem("theme", stored);
      await renderAt("/workspace/images");
      expect(isDark()).toBe(dark);
    });

    it("follows the system's colour scheme only while the stored theme is system", async () => {
      window.localStorage.setItem("theme", "system");
      await renderAt("/workspace/images");
      expect(isDark()).toBe(false);
      setSystemDark(true);
      expect(isDark()).toBe(true);
      setSystemDark(false);
      expect(isDark()).toBe(false);
    });

    it("ignores the system's colour scheme with a fixed theme", async () => {
      window.localStorage.setItem("theme", "light");
      await renderAt("/workspace/images");
      setSystemDark(true);
      expect(isDark()).toBe(false);
    });
  });

  describe("brand link", () => {
    it("opens the website through the shell", async () => {
      bridge.shellOpen.mockResolvedValue(null);
      const fallback = vi.spyOn(window, "open").mockReturnValue(null);
      await renderAt("/workspace/images");
      const link = brandLink();
      expect(link.getAttribute("href")).toBe(WEBSITE_URL);
      expect(link.getAttribute("target")).toBe("_blank");
      expect(link.getAttribute("rel")).toBe("noreferrer");
      await act(async () => link.click());
      expect(bridge.shellOpen).toHaveBeenCalledWith(WEBSITE_URL);
      expect(fallback).not.toHaveBeenCalled();
    });

    it("falls back to the web view when the shell cannot open it", async () => {
      bridge.shellOpen.mockRejectedValue("Not allowed to open url");
      const fallback = vi.spyOn(window, "open").mockReturnValue(null);
      await renderAt("/workspace/images");
      await act(async () => brandLink().click());
      expect(fallback).toHaveBeenCalledWith(WEBSITE_URL, "_blank", "noopener,noreferrer");
    });
  });
});
