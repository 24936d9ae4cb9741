import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { MemoryRouter, Route, Routes, useNavigate, type NavigateFunction } from "react-router";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { LocalOcrProvider } from "../engine/LocalOcrContext";
import { DEFAULT_LOCAL_OCR_STATUS, type LocalOcrStatus } from "../engine/types";
import { SettingsProvider } from "../settings/SettingsContext";
import type { ConversionProgress, OcrResult } from "./pipeline";
import { WorkspaceScreen } from "./WorkspaceScreen";

const mocks = vi.hoisted(() => ({
  invoke: vi.fn(),
  exists: vi.fn(),
  mkdir: vi.fn(),
  readFile: vi.fn(),
  writeFile: vi.fn(),
  save: vi.fn(),
  buildPresentation: vi.fn(),
  readPdfInfo: vi.fn(),
  renderPdfPages: vi.fn(),
  toastSuccess: vi.fn(),
  toastError: vi.fn(),
  handlers: new Map<string, (payload: unknown) => void>(),
}));

vi.mock("../bridge", () => ({
  invoke: mocks.invoke,
  base64Argument: (bytes: Uint8Array) => ({ base64Of: Array.from(bytes) }),
  listen: vi.fn(async (event: string, handler: (payload: unknown) => void) => {
    mocks.handlers.set(event, handler);
    return () => mocks.handlers.delete(event);
  }),
  dialog: { save: mocks.save, open: vi.fn() },
  fs: { exists: mocks.exists, mkdir: mocks.mkdir, readFile: mocks.readFile, writeFile: mocks.writeFile },
  path: { appCacheDir: async () => "/cache/com.vornelda.desktop.beta" },
  shell: { open: vi.fn() },
}));

vi.mock("./pipeline", () => ({
  buildPresentation: mocks.buildPresentation,
  readPdfInfo: mocks.readPdfInfo,
  renderPdfPages: mocks.renderPdfPages,
  isPdfFile: (file: File) => file.type === "application/pdf" || file.name.toLowerCase().endsWith(".pdf"),
}));

vi.mock("sonner", () => ({ toast: { success: mocks.toastSuccess, error: mocks.toastError, info: vi.fn() } }));

const readyStatus: LocalOcrStatus = { ...DEFAULT_LOCAL_OCR_STATUS, ready: true, ocr_ready: true, message: "Local OCR ready" };
let engineStatus: LocalOcrStatus;
/** Command answers by name; a function gets the arguments. */
let commands: Record<string, (args: Record<string, unknown>) => unknown>;

const okResult = (name: string): OcrResult => ({ status: "ok", pages: [{ width: 10, height: 10, lines: [{ content: name, confidence: 1, boundingBox: { x: 0, y: 0, width: 5, height: 2 } }] }] });
const bytesOf = (text: string) => Array.from(new TextEncoder().encode(text));
const image = (name: string, body = name) => new File([body], name, { type: "image/png" });
const pdfFile = (name = "report.pdf") => new File(["%PDF"], name, { type: "application/pdf" });

let navigate: NavigateFunction;
function NavigateHook() {
  navigate = useNavigate();
  return null;
}

async function renderWorkspace(path = "/workspace/images") {
  render(
    <MemoryRouter initialEntries={[path]}>
      <SettingsProvider>
        <LocalOcrProvider>
          <Routes>
            <Route path="/workspace/:source" element={<WorkspaceScreen />} />
          </Routes>
          <NavigateHook />
        </LocalOcrProvider>
      </SettingsProvider>
    </MemoryRouter>,
  );
  await settle();
}

/** Lets file reads, command answers and renders run out. */
async function settle() {
  for (let i = 0; i < 10; i += 1) await act(() => new Promise<void>((resolve) => setTimeout(resolve, 0)));
}

async function drop(files: File[]) {
  fireEvent.drop(screen.getByTestId("drop-zone"), { dataTransfer: { files } });
  await settle();
}

async function choose(files: File[]) {
  fireEvent.change(screen.getByTestId("file-input"), { target: { files } });
  await settle();
}

async function click(name: string | RegExp) {
  await act(async () => screen.getByRole("button", { name }).click());
  await settle();
}

const calls = (name: string) => mocks.invoke.mock.calls.filter(([called]) => called === name);
const statusBlock = () => screen.queryByTestId("workspace-status");

beforeEach(() => {
  engineStatus = readyStatus;
  commands = {
    local_ocr_status: () => engineStatus,
    local_ocr_recognize: (args) => okResult(String(args.filename)),
    save_history_file: (args) => ({ name: "vornelda-images-1.pptx", path: `/history/${String(args.sourceKind)}`, size: 3, modified: 1 }),
    open_file: () => null,
  };
  mocks.invoke.mockImplementation(async (name: string, args: Record<string, unknown> = {}) => {
    const answer = commands[name];
    if (!answer) throw `Command ${name} not found`;
    return answer(args);
  });
  mocks.exists.mockResolvedValue(false);
  mocks.mkdir.mockResolvedValue(null);
  mocks.writeFile.mockResolvedValue(null);
  mocks.readFile.mockResolvedValue(new Uint8Array([7, 7, 7]));
  mocks.buildPresentation.mockImplementation(
    async (files: File[], _results: OcrResult[], report: (progress: ConversionProgress) => void) => {
      files.forEach((_, i) => report({ phase: "prepare", message: `Preparing files ${i + 1}/${files.length}`, current: i + 1, total: files.length }));
      report({ phase: "done", message: "PowerPoint is ready", current: files.length, total: files.length });
      return { blob: new Blob([new Uint8Array([80, 75, 3, 4])]), totalSlides: files.length };
    },
  );
  URL.createObjectURL = vi.fn((file: Blob) => `blob:${(file as File).name}`);
  URL.revokeObjectURL = vi.fn();
  vi.spyOn(console, "debug").mockImplementation(() => {});
});

afterEach(() => {
  vi.clearAllMocks();
});

describe("workspace conversion", () => {
  it("recognises the pages one at a time in natural order, writes the cache file and files it", async () => {
    await renderWorkspace();
    await drop([image("slide10.png", "ten"), image("slide2.png", "two"), image("Slide1.png", "one")]);
    expect(screen.getByText("Slide 1 of 3")).toBeTruthy();
    expect(screen.getByRole("img", { name: "Slide 1" }).getAttribute("src")).toBe("blob:Slide1.png");

    // Hold each recognition open to prove the next one waits for it.
    const pending: Array<() => void> = [];
    commands.local_ocr_recognize = (args) =>
      new Promise((resolve) => pending.push(() => resolve(okResult(String(args.filename)))));

    await click("Convert to PowerPoint");
    expect(calls("local_ocr_recognize")).toHaveLength(1);
    expect(statusBlock()?.textContent).toContain("Recognizing text 1/3");
    expect(statusBlock()?.getAttribute("data-tone")).toBe("primary");
    expect(screen.getByTestId("card-footer").textContent).toContain("1 / 3");
    expect(screen.queryByRole("button", { name: "Next slide" })).toBeNull();
    for (let i = 0; i < 3; i += 1) {
      await act(async () => pending[i]());
      await settle();
    }

    expect(calls("local_ocr_recognize").map(([, args]) => args)).toEqual([
      { file: { base64Of: bytesOf("one") }, filename: "Slide1.png", erasureMode: "standard" },
      { file: { base64Of: bytesOf("two") }, filename: "slide2.png", erasureMode: "standard" },
      { file: { base64Of: bytesOf("ten") }, filename: "slide10.png", erasureMode: "standard" },
    ]);
    const [builtFiles, results] = mocks.buildPresentation.mock.calls[0];
    expect((builtFiles as File[]).map((file) => file.name)).toEqual(["Slide1.png", "slide2.png", "slide10.png"]);
    expect((results as OcrResult[]).map((result) => result.pages?.[0].lines?.[0].content)).toEqual(["Slide1.png", "slide2.png", "slide10.png"]);

    expect(mocks.mkdir).toHaveBeenCalledWith("/cache/com.vornelda.desktop.beta/pptx", { recursive: true });
    const [cachePath, bytes] = mocks.writeFile.mock.calls[0];
    expect(cachePath).toMatch(/^\/cache\/com\.vornelda\.desktop\.beta\/pptx\/desktop-beta-\d{13}\.pptx$/);
    expect(Array.from(bytes as Uint8Array)).toEqual([80, 75, 3, 4]);
    expect(calls("save_history_file").map(([, args]) => args)).toEqual([
      { sourcePath: cachePath, historyDir: null, sourceKind: "images" },
    ]);

    expect(mocks.toastSuccess).toHaveBeenCalledWith("Converted 3 slides");
    expect(statusBlock()?.textContent).toContain("PowerPoint is ready");
    expect(screen.getByTestId("card-footer").textContent).toContain("PowerPoint is ready");
    const bar = within(screen.getByTestId("action-bar"));
    expect(bar.getByRole("button", { name: "Open in Office" })).toBeTruthy();
    expect(bar.getByRole("button", { name: "Save As" })).toBeTruthy();
    expect(bar.queryByRole("button", { name: "Convert to PowerPoint" })).toBeNull();

    await click("Open in Office");
    expect(calls("open_file").map(([, args]) => args)).toEqual([{ path: cachePath }]);
  });

  it("says one slide in the singular and keeps an existing cache folder", async () => {
    mocks.exists.mockResolvedValue(true);
    await renderWorkspace();
    await drop([image("only.png")]);
    await click("Convert to PowerPoint");
    expect(mocks.toastSuccess).toHaveBeenCalledWith("Converted 1 slide");
    expect(mocks.mkdir).not.toHaveBeenCalled();
    expect(mocks.writeFile).toHaveBeenCalledTimes(1);
  });

  it.each([
    ["a rejected recognition", () => Promise.reject("Local OCR request failed: connection reset"), "Local OCR request failed: connection reset"],
    ["an answer without status ok", () => ({ status: "error", pages: [] }), "Local OCR did not return a usable result"],
    ["an empty answer", () => null, "Local OCR did not return a usable result"],
  ])("ends in the error state on %s of the second page", async (_name, secondAnswer, message) => {
    await renderWorkspace();
    await drop([image("a1.png"), image("a2.png"), image("a3.png")]);
    let call = 0;
    commands.local_ocr_recognize = (args) => (++call === 2 ? secondAnswer() : okResult(String(args.filename)));
    await click("Convert to PowerPoint");

    expect(calls("local_ocr_recognize")).toHaveLength(2);
    expect(mocks.writeFile).not.toHaveBeenCalled();
    expect(calls("save_history_file")).toHaveLength(0);
    expect(mocks.toastError).toHaveBeenCalledWith(message);
    expect(statusBlock()?.textContent).toContain(message);
    expect(statusBlock()?.getAttribute("data-tone")).toBe("destructive");
    expect(screen.getByTestId("action-bar").childElementCount).toBe(0);
    expect(screen.getByText("Slide 1 of 3")).toBeTruthy();
  });

  it("still ends done when the history folder cannot be written", async () => {
    commands.save_history_file = () => Promise.reject("Unable to create history directory /ro/History: Permission denied");
    await renderWorkspace();
    await drop([image("a.png"), image("b.png")]);
    await click("Convert to PowerPoint");
    expect(mocks.toastError).toHaveBeenCalledWith(
      "History save failed: Unable to create history directory /ro/History: Permission denied",
    );
    expect(mocks.toastSuccess).toHaveBeenCalledWith("Converted 2 slides");
    expect(screen.getByRole("button", { name: "Open in Office" })).toBeTruthy();
    expect(screen.getByRole("button", { name: "Save As" })).toBeTruthy();
  });

  it("sends the chosen history folder and shows an open failure", async () => {
    window.localStorage.setItem("vornelda.historyDirectory", "  /srv/decks  ");
    commands.open_file = () => Promise.reject("Failed to open /x: exit status 3");
    await renderWorkspace();
    await drop([image("a.png")]);
    await click("Convert to PowerPoint");
    expect(calls("save_history_file")[0][1]).toMatchObject({ historyDir: "/srv/decks" });
    await click("Open in Office");
    expect(mocks.toastError).toHaveBeenCalledWith("Failed to open: Failed to open /x: exit status 3");
  });

  it("saves a copy where the user chooses, and nothing when the dialog is cancelled", async () => {
    await renderWorkspace();
    await drop([image("a.png")]);
    await click("Convert to PowerPoint");
    const cachePath = mocks.writeFile.mock.calls[0][0];
    mocks.writeFile.mockClear();

    mocks.save.mockResolvedValueOnce(null);
    await click("Save As");
    expect(mocks.save).toHaveBeenCalledWith({ defaultPath: "slides.pptx", filters: [{ name: "PowerPoint", extensions: ["pptx"] }] });
    expect(mocks.writeFile).not.toHaveBeenCalled();
    expect(mocks.toastSuccess).toHaveBeenCalledTimes(1);
    expect(mocks.toastError).not.toHaveBeenCalled();
    expect((screen.getByRole("button", { name: "Save As" }) as HTMLButtonElement).disabled).toBe(false);

    mocks.save.mockResolvedValueOnce("/home/me/Decks/final deck.pptx");
    await click("Save As");
    expect(mocks.readFile).toHaveBeenCalledWith(cachePath);
    expect(mocks.writeFile).toHaveBeenCalledWith("/home/me/Decks/final deck.pptx", new Uint8Array([7, 7, 7]));
    expect(mocks.toastSuccess).toHaveBeenLastCalledWith("Saved to final deck.pptx");

    mocks.save.mockResolvedValueOnce("/home/me/Decks/deck");
    await click("Save As");
    expect(mocks.writeFile).toHaveBeenLastCalledWith("/home/me/Decks/deck.pptx", new Uint8Array([7, 7, 7]));
    expect(mocks.toastSuccess).toHaveBeenLastCalledWith("Saved to deck.pptx");

    mocks.save.mockResolvedValueOnce("/root/locked.pptx");
    mocks.writeFile.mockRejectedValueOnce("Permission denied (os error 13)");
    await click("Save As");
    expect(mocks.toastError).toHaveBeenCalledWith("Permission denied (os error 13)");
    expect(screen.getByRole("button", { name: "Save As" })).toBeTruthy();
  });

  it("keeps Convert disabled with the engine's message while the engine is not ready", async () => {
    engineStatus = { ...DEFAULT_LOCAL_OCR_STATUS, ready: true, ocr_ready: false, message: "Downloading OCR models" };
    await renderWorkspace();
    await drop([image("a.png")]);
    const convert = screen.getByRole("button", { name: "Convert to PowerPoint" }) as HTMLButtonElement;
    expect(convert.disabled).toBe(true);
    expect(convert.title).toBe("Downloading OCR models");
    expect(statusBlock()?.textContent).toContain("Downloading OCR models");
    expect(statusBlock()?.getAttribute("data-tone")).toBe("amber");
    await act(async () => convert.click());
    expect(calls("local_ocr_recognize")).toHaveLength(0);
  });
});

describe("workspace import", () => {
  it("keeps only accepted files from a drop and refuses a choice without images", async () => {
    await renderWorkspace();
    await drop([new File(["g"], "anim.gif", { type: "image/gif" }), image("page.png")]);
    expect(screen.getByText("Slide 1 of 1")).toBeTruthy();
    await click("Clear imported files");
    expect(screen.getByText("Choose images")).toBeTruthy();

    await choose([new File(["t"], "notes.txt", { type: "text/plain" })]);
    expect(mocks.toastError).toHaveBeenCalledWith("Choose one or more image files");
    expect(screen.getByText("Choose images")).toBeTruthy();
  });

  it("releases the previews of a cleared set and of a closed screen, and decodes thumbnails only in view", async () => {
    await renderWorkspace();
    await drop([image("a.png"), image("b.png")]);
    expect(screen.getByRole("img", { name: "Thumbnail 2" }).getAttribute("loading")).toBe("lazy");
    expect(URL.revokeObjectURL).not.toHaveBeenCalled();
    await click("Clear imported files");
    expect(vi.mocked(URL.revokeObjectURL).mock.calls.map(([url]) => url).sort()).toEqual(["blob:a.png", "blob:b.png"]);

    vi.mocked(URL.revokeObjectURL).mockClear();
    await drop([image("c.png")]);
    cleanup();
    expect(vi.mocked(URL.revokeObjectURL).mock.calls.map(([url]) => url)).toEqual(["blob:c.png"]);
  });

  it("steps through the preview within its bounds", async () => {
    await renderWorkspace();
    await drop([image("1.png"), image("2.png")]);
    const previous = screen.getByRole("button", { name: "Previous slide" }) as HTMLButtonElement;
    expect(previous.disabled).toBe(true);
    await click("Next slide");
    expect(screen.getByText("Slide 2 of 2")).toBeTruthy();
    expect((screen.getByRole("button", { name: "Next slide" }) as HTMLButtonElement).disabled).toBe(true);
    await act(async () => screen.getByRole("img", { name: "Thumbnail 1" }).click());
    expect(screen.getByText("Slide 1 of 2")).toBeTruthy();
  });

  it("renders one dropped PDF into pages and ignores other files in the drop", async () => {
    const pages = [1, 2, 3, 4].map((n) => new File(["p"], `report_page_00${n}.png`, { type: "image/png" }));
    mocks.readPdfInfo.mockResolvedValue({ pageCount: 4 });
    mocks.renderPdfPages.mockImplementation(async (_file: File, _scale: number, progress: (i: number, n: number) => void) => {
      [1, 2, 3, 4].forEach((i) => progress(i, 4));
      return pages;
    });
    await renderWorkspace("/workspace/pdf");
    expect(screen.getByText("Drop one PDF here")).toBeTruthy();
    await drop([pdfFile(), image("extra.png")]);

    expect(mocks.readPdfInfo.mock.calls[0][0].name).toBe("report.pdf");
    expect(mocks.renderPdfPages.mock.calls[0][1]).toBe(1.5);
    expect(mocks.toastSuccess).toHaveBeenCalledWith("Loaded 4 pages from PDF");
    expect(screen.getByText("Slide 1 of 4")).toBeTruthy();
    expect(screen.getByTestId("card-footer").textContent).toContain("PDF pages will be rebuilt into one PowerPoint file");

    await click("Convert to PowerPoint");
    expect(calls("save_history_file")[0][1]).toMatchObject({ sourceKind: "pdf" });
  });

  it.each([
    ["two PDFs", [pdfFile("a.pdf"), pdfFile("b.pdf")]],
    ["an image", [image("a.png")]],
  ])("refuses %s in the PDF workspace", async (_name, files) => {
    await renderWorkspace("/workspace/pdf");
    await choose(files);
    expect(mocks.toastError).toHaveBeenCalledWith("Choose exactly one PDF file");
    expect(mocks.readPdfInfo).not.toHaveBeenCalled();
  });

  it("shows a PDF failure and keeps the previous set", async () => {
    await renderWorkspace("/workspace/images");
    await drop([image("kept.png")]);
    await act(async () => navigate("/workspace/pdf"));
    await settle();
    mocks.readPdfInfo.mockResolvedValue({ pageCount: 2 });
    mocks.renderPdfPages.mockRejectedValue(new Error("Incorrect Password"));
    // With files present there is no drop area; a chooser pick still reaches the import.
    await choose([pdfFile("locked.pdf")]);
    expect(mocks.toastError).toHaveBeenCalledWith("Incorrect Password");
    expect(screen.getByRole("img", { name: "Slide 1" }).getAttribute("src")).toBe("blob:kept.png");
    expect(statusBlock()?.textContent ?? "").not.toContain("Rendering");
  });

  it("shows the import's progress while a PDF renders", async () => {
    let release: () => void = () => {};
    mocks.readPdfInfo.mockResolvedValue({ pageCount: 2 });
    mocks.renderPdfPages.mockImplementation(async (_file: File, _scale: number, progress: (i: number, n: number) => void) => {
      progress(1, 2);
      await new Promise<void>((resolve) => (release = resolve));
      return [image("p_page_001.png")];
    });
    await renderWorkspace("/workspace/pdf");
    await drop([pdfFile()]);
    expect(screen.getByText("Preparing pages")).toBeTruthy();
    expect(statusBlock()?.textContent).toContain("Rendering page 1/2...");
    expect((screen.getByRole("button", { name: /Preparing pages/ }) as HTMLButtonElement).disabled).toBe(true);
    await drop([pdfFile("second.pdf")]);
    expect(mocks.readPdfInfo).toHaveBeenCalledTimes(1);
    await act(async () => release());
    await settle();
    expect(mocks.toastSuccess).toHaveBeenCalledWith("Loaded 1 page from PDF");
  });

  it("moves the import bar through 0, 5 and the page percents while a 4-page PDF renders", async () => {
    const gates: Array<() => void> = [];
    const gate = () => new Promise<void>((resolve) => gates.push(resolve));
    mocks.readPdfInfo.mockImplementation(async () => {
      await gate();
      return { pageCount: 4 };
    });
    mocks.renderPdfPages.mockImplementation(async (_file: File, _scale: number, progress: (i: number, n: number) => void) => {
      await gate();
      for (let i = 1; i <= 4; i += 1) {
        progress(i, 4);
        await gate();
      }
      return [1, 2, 3, 4].map((n) => image(`report_page_00${n}.png`));
    });
    await renderWorkspace("/workspace/pdf");
    await drop([pdfFile()]);

    const seen: Array<[string, string]> = [];
    for (let step = 0; step < 6; step += 1) {
      seen.push([statusBlock()?.textContent ?? "", screen.getByTestId("import-bar").style.width]);
      await act(async () => gates.shift()?.());
      await settle();
    }
    expect(seen).toEqual([
      ["Analyzing PDF...", "0%"],
      ["Rendering 4 PDF pages...", "5%"],
      ["Rendering page 1/4...", "31%"],
      ["Rendering page 2/4...", "53%"],
      ["Rendering page 3/4...", "74%"],
      ["Rendering page 4/4...", "95%"],
    ]);
    expect(mocks.toastSuccess).toHaveBeenCalledWith("Loaded 4 pages from PDF");
    expect(screen.queryByTestId("import-bar")).toBeNull();
    expect(screen.getByText("Slide 1 of 4")).toBeTruthy();
  });

  it("keeps the imported images when switching to the PDF route", async () => {
    await renderWorkspace("/workspace/images");
    await drop([image("a.png"), image("b.png")]);
    await act(async () => navigate("/workspace/pdf"));
    await settle();
    expect(screen.getByText("Slide 1 of 2")).toBeTruthy();
    expect(screen.getByTestId("card-footer").textContent).toContain("One merged PowerPoint file will be created");
    await click("Convert to PowerPoint");
    expect(calls("save_history_file")[0][1]).toMatchObject({ sourceKind: "images" });
  });
});

describe("workspace header and setup progress", () => {
  const emit = (event: string, payload: unknown) => act(() => mocks.handlers.get(event)?.(payload));
  const setupRecord = (phase: string, state: string, percent: number, message: string) => ({
    phase,
    message,
    percent,
    state,
    bytes_downloaded: null,
    bytes_total: null,
    detail: null,
  });

  it("shows a running step with its percent and bar, and a failed one with Retry and no bar", async () => {
    commands.retry_ocr_setup = () => null;
    await renderWorkspace();
    emit("setup-progress", setupRecord("models", "downloading", 42, "Downloading OCR models"));
    expect(statusBlock()?.textContent).toContain("Downloading OCR models");
    expect(statusBlock()?.textContent).toContain("42%");
    expect(screen.getByRole("progressbar").getAttribute("aria-valuenow")).toBe("42");
    expect(screen.queryByRole("button", { name: "Retry" })).toBeNull();

    emit("setup-progress", setupRecord("venv", "failed", 35, "Failed to install OCR packages"));
    expect(statusBlock()?.textContent).toContain("Failed to install OCR packages");
    expect(statusBlock()?.getAttribute("data-tone")).toBe("destructive");
    expect(screen.queryByRole("progressbar")).toBeNull();

    await click("Retry");
    expect(calls("retry_ocr_setup")).toHaveLength(1);
    expect(screen.queryByRole("button", { name: "Retry" })).toBeNull();
    expect(statusBlock()).toBeNull();
  });

  it("offers Retry when the engine is down and nothing is bringing it back", async () => {
    commands.retry_ocr_setup = () => {
      engineStatus = { ...readyStatus, busy: true };
      return null;
    };
    engineStatus = { ...DEFAULT_LOCAL_OCR_STATUS, busy: true, message: "Restarting local OCR engine" };
    await renderWorkspace();
    expect(screen.queryByRole("button", { name: "Retry" })).toBeNull();

    engineStatus = { ...DEFAULT_LOCAL_OCR_STATUS, busy: false, message: "Local OCR sidecar is unreachable" };
    emit("local-ocr-status", engineStatus);
    expect(statusBlock()?.textContent).toContain("Local OCR sidecar is unreachable");

    await click("Retry");
    expect(calls("retry_ocr_setup")).toHaveLength(1);
    expect(screen.queryByRole("button", { name: "Retry" })).toBeNull();
  });

  it("never shows the LaMa install in the header", async () => {
    await renderWorkspace();
    emit("setup-progress", setupRecord("lama", "failed", 10, "Failed to install LaMa"));
    expect(statusBlock()).toBeNull();
    expect(screen.queryByRole("button", { name: "Retry" })).toBeNull();
  });
});
