import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { SettingsProvider } from "../settings/SettingsContext";
import { HistoryScreen } from "./HistoryScreen";
import type { HistoryFile } from "./types";

const mocks = vi.hoisted(() => ({
  invoke: vi.fn(),
  toast: { success: vi.fn(), info: vi.fn(), error: vi.fn() },
}));

vi.mock("../bridge", () => ({ invoke: mocks.invoke }));
vi.mock("sonner", () => ({ toast: mocks.toast }));

interface Pending {
  name: string;
  args: Record<string, unknown>;
  resolve: (value: unknown) => void;
  reject: (error: unknown) => void;
}
let pending: Pending[];

/** Answers the oldest waiting call of a command. */
async function answer(name: string, outcome: { value?: unknown; error?: unknown }) {
  const index = pending.findIndex((call) => call.name === name);
  if (index < 0) throw new Error(`no waiting ${name}`);
  const [call] = pending.splice(index, 1);
  await act(async () => {
    if ("error" in outcome) call.reject(outcome.error);
    else call.resolve(outcome.value);
  });
}

const deck = (name: string, size: number, modified: number): HistoryFile => ({ name, path: `/h/${name}`, size, modified });
const NEWER = deck("vornelda-pdf-2.pptx", 1536, Date.UTC(2026, 11, 17, 9, 30));
const OLDER = deck("vornelda-images-1.pptx", 2_621_440, 0);

beforeEach(() => {
  pending = [];
  mocks.invoke.mockReset();
  mocks.invoke.mockImplementation(
    (name: string, args: Record<string, unknown> = {}) =>
      new Promise((resolve, reject) => pending.push({ name, args, resolve, reject })),
  );
  Object.values(mocks.toast).forEach((fn) => fn.mockReset());
});

function mount() {
  return render(
    <SettingsProvider>
      <HistoryScreen />
    </SettingsProvider>,
  );
}

const body = () => document.body.textContent ?? "";
const folderLine = () => screen.getByTestId("history-folder").textContent;
const button = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;

async function loadWith(folder: string, files: HistoryFile[]) {
  await answer("get_history_directory", { value: folder });
  await answer("list_history_files", { value: files });
}

describe("HistoryScreen", () => {
  it("asks for the folder and the files at once, with the stored folder, and shows the list in order", async () => {
    window.localStorage.setItem("vornelda.historyDirectory", "  /srv/decks ");
    mount();
    expect(pending.map((call) => [call.name, call.args])).toEqual([
      ["get_history_directory", { historyDir: "/srv/decks" }],
      ["list_history_files", { historyDir: "/srv/decks" }],
    ]);
    expect(body()).toContain("Loading history");
    expect(folderLine()).toBe("Loading history directory...");
    expect(button("Refresh").disabled).toBe(true);
    expect(button("Open Folder").disabled).toBe(true);

    // One answer alone changes nothing.
    await answer("list_history_files", { value: [NEWER, OLDER] });
    expect(folderLine()).toBe("Loading history directory...");
    expect(body()).toContain("Loading history");

    await answer("get_history_directory", { value: "/srv/decks" });
    expect(folderLine()).toBe("/srv/decks");
    const rows = within(screen.getByTestId("history-list")).getAllByRole("listitem");
    expect(rows.map((row) => row.querySelector(".font-semibold")?.textContent)).toEqual([NEWER.name, OLDER.name]);
    const when = new Intl.DateTimeFormat(undefined, { dateStyle: "medium", timeStyle: "short" }).format(new Date(NEWER.modified));
    expect(rows[0].textContent).toContain(`${when} · 1.5 KB`);
    expect(rows[1].textContent).toContain("Unknown · 2.5 MB");
    expect(button("Refresh").disabled).toBe(false);
    expect(button("Open Folder").disabled).toBe(false);
  });

  it("shows the empty state once loading ends", async () => {
    mount();
    expect(pending[0].args).toEqual({ historyDir: null });
    await loadWith("/data/History", []);
    expect(body()).toContain("No conversions yet");
    expect(body()).toContain("Finished PowerPoint files will appear here automatically.");
    expect(body()).not.toContain("Loading history");
  });

  it("on a failed first load keeps the loading folder text and shows the error alone", async () => {
    mount();
    await answer("list_history_files", { error: "Unable to read history directory /x: Permission denied" });
    expect(mocks.toast.error).toHaveBeenCalledWith("Unable to read history directory /x: Permission denied");
    expect(folderLine()).toBe("Loading history directory...");
    expect(button("Open Folder").disabled).toBe(true);
    expect(button("Refresh").disabled).toBe(false);
    expect(body()).toContain("No conversions yet");
    // The folder answer that comes in late is not applied either.
    await answer("get_history_directory", { value: "/x" });
    expect(folderLine()).toBe("Loading history directory...");
  });

  it("refreshes: the loading card replaces the list until both answers are back; a failure keeps the old ones", async () => {
    mount();
    await loadWith("/data/History", [OLDER]);
    fireEvent.click(button("Refresh"));
    expect(body()).toContain("Loading history");
    expect(body()).not.toContain(OLDER.name);
    expect(folderLine()).toBe("/data/History");
    await answer("get_history_directory", { value: "/data/History" });
    expect(body()).not.toContain(OLDER.name);
    await answer("list_history_files", { value: [NEWER, OLDER] });
    expect(body()).toContain(NEWER.name);

    fireEvent.click(button("Refresh"));
    await answer("get_history_directory", { error: "Unable to create history directory /data/History: Read-only file system" });
    expect(mocks.toast.error).toHaveBeenCalledWith("Unable to create history directory /data/History: Read-only file system");
    expect(folderLine()).toBe("/data/History");
    expect(within(screen.getByTestId("history-list")).getAllByRole("listitem")).toHaveLength(2);
  });

  it("opens a file and the folder through open_file, and reports a failure", async () => {
    mount();
    await loadWith("/data/History", [NEWER]);
    fireEvent.click(button("Open"));
    expect(pending.at(-1)).toMatchObject({ name: "open_file", args: { path: NEWER.path } });
    await answer("open_file", { value: null });
    fireEvent.click(button("Open Folder"));
    expect(pending.at(-1)).toMatchObject({ name: "open_file", args: { path: "/data/History" } });
    await answer("open_file", { error: "Failed to open /data/History: exit status 4" });
    expect(mocks.toast.error).toHaveBeenCalledWith("Failed to open: Failed to open /data/History: exit status 4");
  });
});
