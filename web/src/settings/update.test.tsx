import { act, fireEvent, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import type { DownloadEvent } from "../bridge/updater";
import { downloadProgress, installUpdate, isMissingManifestError, UPDATE_BUTTON, useUpdateFlow } from "./update";

const mocks = vi.hoisted(() => ({
  invoke: vi.fn(),
  relaunch: vi.fn(),
  handlers: new Map<string, (payload: unknown) => void>(),
  toast: { success: vi.fn(), info: vi.fn(), error: vi.fn() },
  order: [] as string[],
}));

vi.mock("../bridge", () => ({
  invoke: mocks.invoke,
  listen: vi.fn(async (event: string, handler: (payload: unknown) => void) => {
    mocks.order.push(`listen ${event}`);
    mocks.handlers.set(event, handler);
    return () => {
      mocks.order.push(`unlisten ${event}`);
      mocks.handlers.delete(event);
    };
  }),
  process: { relaunch: mocks.relaunch },
}));

vi.mock("sonner", () => ({ toast: mocks.toast }));

/** Plays the updater's events on the channel that the page named in its call. */
function emitOn(args: Record<string, unknown>, events: DownloadEvent[]) {
  const handler = mocks.handlers.get(String(args.onEvent));
  if (!handler) throw new Error(`nobody listens on ${String(args.onEvent)}`);
  for (const event of events) handler(event);
}

beforeEach(() => {
  mocks.invoke.mockReset();
  mocks.relaunch.mockReset();
  mocks.relaunch.mockResolvedValue(null);
  mocks.handlers.clear();
  mocks.order = [];
  Object.values(mocks.toast).forEach((fn) => fn.mockReset());
});

describe("download progress", () => {
  const started = (contentLength?: number): DownloadEvent => ({ event: "Started", data: contentLength === undefined ? {} : { contentLength } });
  const chunk = (chunkLength: number): DownloadEvent => ({ event: "Progress", data: { chunkLength } });

  it.each([
    ["a known size", [started(1000), chunk(10), chunk(4), chunk(491), chunk(490), chunk(5), { event: "Finished" }], ["Starting download", "Downloading 1%", "Downloading 1%", "Downloading 51%", "Downloading 99%", "Downloading 99%", "Installing"], [null, 1, 1, 51, 99, 99, 100]],
    ["a count at 99.5 % of the total", [started(1000), chunk(995)], ["Starting download", "Downloading 99%"], [null, 99]],
    ["a half rounding upward", [started(1000), chunk(5)], ["Starting download", "Downloading 1%"], [null, 1]],
    ["an unknown size", [started(), chunk(100), chunk(100), { event: "Finished" }], ["Starting download", "Downloading", "Downloading", "Installing"], [null, null, null, 100]],
    ["a zero size", [started(0), chunk(100)], ["Starting download", "Downloading"], [null, null]],
  ] as const)("with %s", (_name, events, labels, percents) => {
    const next = downloadProgress();
    const reports = events.map((event) => next(event as DownloadEvent));
    expect(reports.map((r) => r.label)).toEqual(labels);
    expect(reports.map((r) => r.percent)).toEqual(percents);
  });

  it("starts counting afresh on a second Started", () => {
    const next = downloadProgress();
    next(started(100));
    next(chunk(60));
    next(started(100));
    expect(next(chunk(30)).label).toBe("Downloading 30%");
  });
});

describe("isMissingManifestError", () => {
  it.each([
    ["Could not fetch a valid release JSON from the remote", true],
    [new Error("Could not fetch a valid release JSON from the remote: 404"), true],
    ["network error: connection refused", false],
    [new Error("could not fetch a valid release json"), false],
  ])("%j is %s", (error, expected) => {
    expect(isMissingManifestError(error)).toBe(expected);
  });
});

describe("installUpdate", () => {
  it("listens before it asks for the install, stops listening after it, then restarts", async () => {
    mocks.invoke.mockImplementation(async (name: string, args: Record<string, unknown>) => {
      mocks.order.push(name);
      emitOn(args, [{ event: "Started", data: { contentLength: 10 } }, { event: "Progress", data: { chunkLength: 10 } }, { event: "Finished" }]);
      return null;
    });
    mocks.relaunch.mockImplementation(async () => mocks.order.push("restart"));
    const labels: string[] = [];
    await installUpdate({ version: "1.0.1" }, (report) => labels.push(report.label));

    expect(labels).toEqual(["Starting download", "Downloading 99%", "Installing"]);
    const [name, args] = mocks.invoke.mock.calls[0];
    expect(name).toBe("plugin:updater|download_and_install");
    expect(args).toEqual({ onEvent: expect.stringMatching(/^updater-download-/), version: "1.0.1" });
    const channel = String(args.onEvent);
    expect(mocks.order).toEqual([`listen ${channel}`, "plugin:updater|download_and_install", `unlisten ${channel}`, "restart"]);
  });

  it("does not restart when the install fails", async () => {
    mocks.invoke.mockRejectedValue("signature verification failed");
    await expect(installUpdate({ version: "1.0.1" }, () => {})).rejects.toBe("signature verification failed");
    expect(mocks.relaunch).not.toHaveBeenCalled();
    expect(mocks.handlers.size).toBe(0);
  });
});

function UpdateRow() {
  const flow = useUpdateFlow();
  const button = UPDATE_BUTTON[flow.state];
  return (
    <div>
      <span data-testid="text">{flow.text}</span>
      <span data-testid="state">{flow.state}</span>
      <button type="button" disabled={button.disabled} onClick={flow.press}>
        {button.text}
      </button>
    </div>
  );
}

/** Answers the next call of each updater command from a queue of outcomes. */
function updaterAnswers(outcomes: Array<{ command: string; run: (args: Record<string, unknown>) => Promise<unknown> }>) {
  mocks.invoke.mockImplementation((name: string, args: Record<string, unknown>) => {
    const next = outcomes.shift();
    if (!next || `plugin:updater|${next.command}` !== name) return Promise.reject(`unexpected ${name}`);
    return next.run(args);
  });
}

const text = () => screen.getByTestId("text").textContent;
const state = () => screen.getByTestId("state").textContent;
const button = () => screen.getByRole("button");
async function press() {
  await act(async () => {
    fireEvent.click(button());
  });
}

describe("update flow", () => {
  it("starts ready to check", () => {
    render(<UpdateRow />);
    expect([state(), text(), button().textContent]).toEqual(["idle", "Ready to check", "Check Update"]);
  });

  it.each([
    ["no update", () => Promise.resolve(null), "current", "Up to date", "Check Update", ["success", "Vornelda is up to date"]],
    ["an update", () => Promise.resolve({ version: "1.0.1", notes: "fixes", date: "2026-12-01T00:00:00Z" }), "available", "Version 1.0.1 available", "Update", ["info", "Update 1.0.1 is available"]],
    ["a missing manifest", () => Promise.reject("Could not fetch a valid release JSON from the remote"), "current", "No update manifest", "Check Update", ["info", "No update manifest is published yet"]],
    ["another failure", () => Promise.reject(new Error("timed out")), "error", "Check failed", "Check Update", ["error", "Failed to check updates: timed out"]],
  ] as const)("a check that finds %s", async (_name, answer, endState, endText, buttonText, [kind, toastText]) => {
    let finish!: () => void;
    const gate = new Promise<void>((resolve) => (finish = resolve));
    updaterAnswers([{ command: "check", run: () => gate.then(answer) }]);
    render(<UpdateRow />);
    await press();
    expect([state(), text(), button().textContent, (button() as HTMLButtonElement).disabled]).toEqual([
      "checking",
      "Checking for updates",
      "Checking...",
      true,
    ]);
    expect(mocks.invoke).toHaveBeenCalledWith("plugin:updater|check", { timeout: 30000 });

    await act(async () => finish());
    expect([state(), text(), button().textContent]).toEqual([endState, endText, buttonText]);
    expect(mocks.toast[kind]).toHaveBeenCalledWith(toastText);
    const toasts = Object.values(mocks.toast).reduce((n, fn) => n + fn.mock.calls.length, 0);
    expect(toasts).toBe(1);
  });

  it("ignores the button while checking and checks again after Up to date", async () => {
    let finish!: (value: null) => void;
    updaterAnswers([
      { command: "check", run: () => new Promise((resolve) => (finish = resolve)) },
      { command: "check", run: () => Promise.resolve(null) },
    ]);
    render(<UpdateRow />);
    await press();
    // A click that reaches the handler anyway does not start a second check.
    await act(async () => {
      button().removeAttribute("disabled");
      fireEvent.click(button());
    });
    expect(mocks.invoke).toHaveBeenCalledTimes(1);
    await act(async () => finish(null));
    expect(text()).toBe("Up to date");
    await press();
    expect(mocks.invoke).toHaveBeenCalledTimes(2);
    expect(text()).toBe("Up to date");
  });

  it("installs the held update with the updater's progress as text, then restarts", async () => {
    let events!: (list: DownloadEvent[]) => void;
    let installed!: () => void;
    updaterAnswers([
      { command: "check", run: async () => ({ version: "1.0.1" }) },
      {
        command: "download_and_install",
        run: (args) =>
          new Promise((resolve) => {
            events = (list) => emitOn(args, list);
            installed = () => resolve(null);
          }),
      },
    ]);
    render(<UpdateRow />);
    await press();
    await press();
    expect([state(), text(), button().textContent, (button() as HTMLButtonElement).disabled]).toEqual([
      "updating",
      "Installing 1.0.1",
      "Updating...",
      true,
    ]);
    const seen: string[] = [];
    const step = (list: DownloadEvent[]) => {
      act(() => events(list));
      seen.push(text() ?? "");
    };
    step([{ event: "Started", data: { contentLength: 2000 } }]);
    step([{ event: "Progress", data: { chunkLength: 1000 } }]);
    step([{ event: "Progress", data: { chunkLength: 999 } }]);
    step([{ event: "Progress", data: { chunkLength: 1 } }]);
    step([{ event: "Finished" }]);
    expect(seen).toEqual(["Starting download", "Downloading 50%", "Downloading 99%", "Downloading 99%", "Installing"]);
    expect(mocks.relaunch).not.toHaveBeenCalled();

    await act(async () => installed());
    expect(mocks.relaunch).toHaveBeenCalledTimes(1);
    expect(state()).toBe("updating");
    expect(mocks.toast.error).not.toHaveBeenCalled();
  });

  it.each([
    ["the install", () => Promise.reject("Update signature verification failed"), null, "Failed to update: Update signature verification failed"],
    ["the restart", () => Promise.resolve(null), "restart refused", "Failed to update: restart refused"],
  ])("a failure of %s gives Update failed, and the next press checks from the start", async (_name, install, restartError, toastText) => {
    if (restartError) mocks.relaunch.mockRejectedValueOnce(restartError);
    updaterAnswers([
      { command: "check", run: async () => ({ version: "1.0.1" }) },
      { command: "download_and_install", run: install },
      { command: "check", run: async () => null },
    ]);
    render(<UpdateRow />);
    await press();
    await press();
    expect([state(), text(), button().textContent]).toEqual(["error", "Update failed", "Check Update"]);
    expect(mocks.toast.error).toHaveBeenCalledWith(toastText);
    await press();
    expect(mocks.invoke.mock.calls.map(([name]) => name)).toEqual([
      "plugin:updater|check",
      "plugin:updater|download_and_install",
      "plugin:updater|check",
    ]);
    expect(text()).toBe("Up to date");
  });

  it("forgets a found update when the row is shown again", async () => {
    updaterAnswers([
      { command: "check", run: async () => ({ version: "1.0.1" }) },
      { command: "check", run: async () => null },
    ]);
    const first = render(<UpdateRow />);
    await press();
    expect(text()).toBe("Version 1.0.1 available");
    first.unmount();
    render(<UpdateRow />);
    expect([state(), text(), button().textContent]).toEqual(["idle", "Ready to check", "Check Update"]);
    await press();
    expect(mocks.invoke.mock.calls.map(([name]) => name)).toEqual(["plugin:updater|check", "plugin:updater|check"]);
  });
});
