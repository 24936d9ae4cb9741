import { act, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { LocalOcrProvider, useLocalOcr, type LocalOcrContextValue } from "./LocalOcrContext";
import { DEFAULT_LOCAL_OCR_STATUS, type LocalOcrStatus, type SetupProgress } from "./types";

const bridge = vi.hoisted(() => ({
  invoke: vi.fn(),
  handlers: new Map<string, (payload: unknown) => void>(),
  unlistened: [] as string[],
}));

vi.mock("../bridge", () => ({
  invoke: bridge.invoke,
  listen: vi.fn(async (event: string, handler: (payload: unknown) => void) => {
    bridge.handlers.set(event, handler);
    return () => bridge.unlistened.push(event);
  }),
}));

const readyStatus: LocalOcrStatus = {
  ...DEFAULT_LOCAL_OCR_STATUS,
  ready: true,
  ocr_ready: true,
  url: "http://127.0.0.1:40123",
  message: "Local OCR ready",
  rapid_ready: true,
  venv_ready: true,
};

let seen: LocalOcrContextValue;
function Probe() {
  seen = useLocalOcr();
  return null;
}

async function mount() {
  const view = render(
    <LocalOcrProvider>
      <Probe />
    </LocalOcrProvider>,
  );
  await act(async () => {});
  return view;
}

function emit(event: string, payload: unknown) {
  act(() => bridge.handlers.get(event)?.(payload));
}

const record = (state: string, percent: number, message = "step"): SetupProgress => ({
  phase: "venv",
  message,
  percent,
  state,
  bytes_downloaded: null,
  bytes_total: null,
  detail: null,
});

async function advance(ms: number) {
  await act(async () => {
    vi.advanceTimersByTime(ms);
  });
}

beforeEach(() => {
  vi.useFakeTimers();
  bridge.handlers.clear();
  bridge.unlistened = [];
  bridge.invoke.mockReset();
  bridge.invoke.mockImplementation(async (name: string) => (name === "local_ocr_status" ? readyStatus : null));
});

afterEach(() => {
  vi.useRealTimers();
});

describe("LocalOcrContext", () => {
  it("reads as the default status outside a provider", async () => {
    render(<Probe />);
    expect(seen.ready).toBe(false);
    expect(seen.message).toBe("Starting local OCR engine");
    expect(seen.url).toBe("http://127.0.0.1:18930");
    expect(seen.setupProgress).toBeNull();
    await seen.installLama();
    expect(bridge.invoke).not.toHaveBeenCalled();
  });

  it("queries the status at once and then every 5 seconds, and stops on unmount", async () => {
    const view = await mount();
    const statusCalls = () => bridge.invoke.mock.calls.filter(([name]) => name === "local_ocr_status").length;
    expect(statusCalls()).toBe(1);
    expect(seen.ready).toBe(true);
    expect(seen.url).toBe("http://127.0.0.1:40123");
    await advance(5000);
    expect(statusCalls()).toBe(2);
    await advance(10000);
    expect(statusCalls()).toBe(4);
    view.unmount();
    await advance(20000);
    expect(statusCalls()).toBe(4);
    expect(bridge.unlistened.sort()).toEqual(["local-ocr-status", "setup-progress"]);
  });

  it("ends a subscription that completes after the provider went away", async () => {
    const view = render(
      <LocalOcrProvider>
        <Probe />
      </LocalOcrProvider>,
    );
    view.unmount();
    await act(async () => {});
    expect(bridge.unlistened.sort()).toEqual(["local-ocr-status", "setup-progress"]);
  });

  it("renders nothing anew while polls and events repeat an equal status, and follows any change", async () => {
    await mount();
    const held = seen;
    emit("local-ocr-status", { ...readyStatus });
    await advance(5000);
    expect(bridge.invoke).toHaveBeenCalledTimes(2);
    expect(seen).toBe(held);
    emit("local-ocr-status", { ...readyStatus, message: "Local OCR sidecar is unreachable" });
    expect(seen).not.toBe(held);
    expect(seen.message).toBe("Local OCR sidecar is unreachable");
  });

  it("is ready only when both the sidecar and the OCR are", async () => {
    await mount();
    emit("local-ocr-status", { ...readyStatus, ocr_ready: false });
    expect(seen.sidecarReady).toBe(true);
    expect(seen.ready).toBe(false);
    emit("local-ocr-status", { ...readyStatus, ready: false, ocr_ready: true });
    expect(seen.ocrReady).toBe(true);
    expect(seen.ready).toBe(false);
  });

  it("is busy until the native side says nothing is under way", async () => {
    bridge.invoke.mockImplementation(() => new Promise(() => {}));
    await mount();
    expect(seen.busy).toBe(true);
    emit("local-ocr-status", { ...readyStatus, ready: false, busy: false });
    expect(seen.busy).toBe(false);
    emit("local-ocr-status", { ...readyStatus, ready: false, busy: true });
    expect(seen.busy).toBe(true);
    const { busy: _absent, ...withoutBusy } = readyStatus;
    emit("local-ocr-status", { ...withoutBusy, ready: false });
    expect(seen.busy).toBe(true);
  });

  it("turns a failed query into an unavailable engine that keeps its labels", async () => {
    await mount();
    emit("local-ocr-status", { ...readyStatus, ocr_provider: "paddle", model: "PP-OCRv5 server", lama_ready: true });
    bridge.invoke.mockRejectedValueOnce("connection refused");
    await act(() => seen.refresh());
    expect(seen.ready).toBe(false);
    expect(seen.ocrReady).toBe(false);
    expect(seen.sidecarReady).toBe(false);
    expect(seen.message).toBe("Local OCR unavailable: connection refused");
    expect(seen.ocrProvider).toBe("paddle");
    expect(seen.model).toBe("PP-OCRv5 server");
    expect(seen.lamaReady).toBe(true);

    bridge.invoke.mockRejectedValueOnce(new Error("timed out"));
    await act(() => seen.refresh());
    expect(seen.message).toBe("Local OCR unavailable: timed out");
  });

  it.each([
    ["ready", record("ready", 100)],
    ["running at 100 %", record("running", 100)],
    ["ready below 100 %", record("ready", 60)],
  ])("clears a %s record 2 seconds after it arrives", async (_name, finished) => {
    await mount();
    emit("setup-progress", finished);
    expect(seen.setupProgress).toEqual(finished);
    await advance(1999);
    expect(seen.setupProgress).toEqual(finished);
    await advance(1);
    expect(seen.setupProgress).toBeNull();
  });

  it("keeps a running or failed record until something replaces it", async () => {
    await mount();
    emit("setup-progress", record("failed", 40, "Python runtime download failed"));
    await advance(60000);
    expect(seen.setupProgress?.state).toBe("failed");
    emit("setup-progress", record("downloading", 12));
    await advance(60000);
    expect(seen.setupProgress?.percent).toBe(12);
  });

  it("never clears a newer failed record with the timer of a finished one", async () => {
    await mount();
    emit("setup-progress", record("ready", 100, "OCR environment ready"));
    await advance(1500);
    const failed = record("failed", 80, "Model verification failed");
    emit("setup-progress", failed);
    await advance(5000);
    expect(seen.setupProgress).toEqual(failed);
  });

  it("restarts the hold for each finished record", async () => {
    await mount();
    emit("setup-progress", record("ready", 100, "first"));
    await advance(1500);
    emit("setup-progress", record("ready", 100, "second"));
    await advance(1000);
    expect(seen.setupProgress?.message).toBe("second");
    await advance(1000);
    expect(seen.setupProgress).toBeNull();
  });

  it("retrySetup clears the held record at once, then asks and refreshes", async () => {
    await mount();
    emit("setup-progress", record("failed", 30));
    let finishRetry: () => void = () => {};
    bridge.invoke.mockImplementation((name: string) => {
      if (name === "retry_ocr_setup") return new Promise<null>((resolve) => (finishRetry = () => resolve(null)));
      return Promise.resolve(readyStatus);
    });
    let retried: Promise<void> = Promise.resolve();
    act(() => {
      retried = seen.retrySetup();
    });
    expect(seen.setupProgress).toBeNull();
    const before = bridge.invoke.mock.calls.length;
    await act(async () => {
      finishRetry();
      await retried;
    });
    expect(bridge.invoke.mock.calls.slice(before - 1).map(([name]) => name)).toEqual(["retry_ocr_setup", "local_ocr_status"]);
  });

  it.each([
    ["already installed", { lama_ready: true }, []],
    ["missing", { lama_ready: false }, ["install_lama", "local_ocr_status"]],
  ])("installLama when LaMa is %s", async (_name, flags, calls) => {
    await mount();
    emit("local-ocr-status", { ...readyStatus, ...flags });
    bridge.invoke.mockClear();
    await act(() => seen.installLama());
    expect(bridge.invoke.mock.calls.map(([name]) => name)).toEqual(calls);
  });

  it.each([
    ["the current provider on a ready engine", "rapid", { ready: true, ocr_ready: true }, false],
    ["the current provider on an engine that is not ready", "rapid", { ready: true, ocr_ready: false }, true],
    ["another provider", "paddle", { ready: true, ocr_ready: true }, true],
  ])("setOcrProvider with %s", async (_name, provider, flags, switches) => {
    await mount();
    emit("local-ocr-status", { ...readyStatus, ...flags });
    bridge.invoke.mockClear();
    await act(() => seen.setOcrProvider(provider as "rapid" | "paddle"));
    const calls = bridge.invoke.mock.calls;
    expect(calls.map(([name]) => name)).toEqual(switches ? ["set_ocr_provider", "local_ocr_status"] : []);
    if (switches) expect(calls[0][1]).toEqual({ provider });
  });

  it("passes a failing command on and does not refresh", async () => {
    await mount();
    emit("local-ocr-status", { ...readyStatus, lama_ready: false });
    bridge.invoke.mockClear();
    bridge.invoke.mockRejectedValueOnce("OCR environment is not ready");
    await expect(act(() => seen.installLama())).rejects.toBe("OCR environment is not ready");
    expect(bridge.invoke.mock.calls.map(([name]) => name)).toEqual(["install_lama"]);
  });
  it("runs at most one LaMa install: a second request joins the running one", async () => {
    await mount();
    emit("local-ocr-status", { ...readyStatus, lama_ready: false });
    bridge.invoke.mockClear();
    let fail!: (reason: unknown) => void;
    bridge.invoke.mockImplementationOnce(() => new Promise((_resolve, reject) => (fail = reject)));
    const first = seen.installLama();
    const second = seen.installLama();
    expect(bridge.invoke.mock.calls.map(([name]) => name)).toEqual(["install_lama"]);
    await act(async () => {
      fail("Failed to download LaMa model: timed out");
      await expect(first).rejects.toBe("Failed to download LaMa model: timed out");
      await expect(second).rejects.toBe("Failed to download LaMa model: timed out");
    });

    // Once it has ended, a new request installs again.
    await act(() => seen.installLama());
    expect(bridge.invoke.mock.calls.map(([name]) => name)).toEqual(["install_lama", "install_lama", "local_ocr_status"]);
  });
});
