import { afterEach, describe, expect, it, vi } from "vitest";
import { base64Argument, invoke } from "./index";

afterEach(() => {
  vi.unstubAllGlobals();
});

function stubFetch() {
  const fetch = vi.fn(async () => new Response("null", { status: 200, headers: { "X-Vornelda-Result": "json" } }));
  vi.stubGlobal("fetch", fetch);
  return fetch;
}

describe("bridge command names", () => {
  it("refuses a name that is not a plain command name without sending anything", async () => {
    const fetch = stubFetch();
    for (const name of ["..", ".", "", "a/b", "../index.html", "open_file ", "plugin:fs|..", "%2e%2e", "open.file"]) {
      await expect(invoke(name, {})).rejects.toBe(`Command ${name} not found`);
    }
    expect(fetch).not.toHaveBeenCalled();
  });

  it("sends application and plugin commands as one path segment", async () => {
    const fetch = stubFetch();
    await invoke("get_history_directory", {});
    await invoke("plugin:fs|read_text_file_lines_next", {});
    await invoke("plugin:fs|scope-app-index", {});
    const urls = fetch.mock.calls.map((call) => String((call as unknown[])[0]));
    expect(urls.map((url) => url.replace(/^.*\/__ipc\//, ""))).toEqual([
      "get_history_directory",
      "plugin%3Afs%7Cread_text_file_lines_next",
      "plugin%3Afs%7Cscope-app-index",
    ]);
  });
});

describe("bridge base64 arguments", () => {
  it("sends the bytes as the body and the other arguments beside them", async () => {
    const fetch = stubFetch();
    const bytes = new Uint8Array([0, 255, 10, 34, 92]);
    await invoke("local_ocr_recognize", { file: base64Argument(bytes), filename: "café 1.png", erasureMode: null });
    const [url, init] = fetch.mock.calls[0] as unknown as [string, RequestInit];
    expect(url.replace(/^.*\/__ipc\//, "")).toBe("local_ocr_recognize");
    expect(init.body).toBe(bytes);
    const headers = init.headers as Record<string, string>;
    expect(headers["Content-Type"]).toBe("application/octet-stream");
    expect(headers["X-Vornelda-Base64-Arg"]).toBe("file");
    expect(JSON.parse(decodeURIComponent(headers["X-Vornelda-Args"]))).toEqual({ filename: "café 1.png", erasureMode: null });
  });

  it("sends a call without one as a JSON body", async () => {
    const fetch = stubFetch();
    await invoke("local_ocr_recognize", { file: "AAAA", filename: "a.png" });
    const [, init] = fetch.mock.calls[0] as unknown as [string, RequestInit];
    expect(init.body).toBe(JSON.stringify({ file: "AAAA", filename: "a.png" }));
    expect((init.headers as Record<string, string>)["X-Vornelda-Base64-Arg"]).toBeUndefined();
  });
});

describe("bridge answers handed over by script", () => {
  it("reads a stored answer once, by the id the request answers with", async () => {
    const fetch = vi.fn(async () => new Response("7", { status: 200, headers: { "X-Vornelda-Result": "script" } }));
    vi.stubGlobal("fetch", fetch);
    expect(window.__vornelda_store_answer?.("7", '{"status":"ok","pages":[]}')).toBe(true);
    await expect(invoke("local_ocr_recognize", {})).resolves.toEqual({ status: "ok", pages: [] });
    // Claimed: the same id again finds nothing rather than an old answer.
    await expect(invoke("local_ocr_recognize", {})).rejects.toBe("the answer 7 did not arrive");
  });
});
