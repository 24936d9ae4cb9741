import { afterEach, describe, expect, it, vi } from "vitest";
import { invoke } from "./index";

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
