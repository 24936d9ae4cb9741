"""Figures of one run: start-up to the page's first script, and 10 MB through the fs plugin
against the same amount fetched as a packaged asset. Written to out/measurements.json and not
judged (speed is the benchmark commands' business); what is judged is that the 10 MiB come back
as they went."""

import json
import time
import unittest

from tests.e2e.harness import OFFLINE, OUT_DIR, AppSession

SIZE = 10 * 1024 * 1024

_FS_ROUND_TRIP = """
const [dir, size, done] = arguments;
const {fs} = window.vornelda;
const data = new Uint8Array(size);
for (let i = 0; i < size; i++) data[i] = (i * 7 + 3) & 255;
const path = dir + "/measure.bin";
const t0 = performance.now();
fs.writeFile(path, data).then(() => {
  const t1 = performance.now();
  return fs.readFile(path).then((back) => {
    const t2 = performance.now();
    let same = back.length === data.length;
    for (let i = 0; same && i < size; i += 4099) same = back[i] === data[i];
    done({write_ms: t1 - t0, read_ms: t2 - t1, same, length: back.length});
  });
}).catch((e) => done({error: String(e)}));
"""

_ASSET_FETCH = """
const [size, done] = arguments;
const t0 = performance.now();
let total = 0;
const next = () => fetch("/pdf.worker.min.mjs?n=" + total).then((r) => r.arrayBuffer()).then((b) => {
  total += b.byteLength;
  if (total < size) return next();
  done({fetch_ms: performance.now() - t0, bytes: total});
});
next().catch((e) => done({error: String(e)}));
"""


class Measurements(unittest.TestCase):
    def test_measure(self):
        with AppSession(env=OFFLINE, name="measure") as app:
            app.wait_for_bridge()
            pid = app.app_pid()
            self.assertIsNotNone(pid, "application process not found")
            started = app.process_start_epoch(pid)
            page = app.driver.execute("""
                const nav = performance.getEntriesByType("navigation")[0];
                return {origin: performance.timeOrigin, bridge_loaded_at: window.vornelda.loadedAt,
                        dom_content_loaded: nav.domContentLoadedEventStart};
            """)
            first_script_s = page["bridge_loaded_at"] / 1000 - started

            cache = app.invoke("plugin:path|resolve_directory", {"directory": "AppCache"})["value"]
            app.invoke("plugin:fs|mkdir", {"path": cache, "options": {"recursive": True}})
            fs = app.driver.execute_async(_FS_ROUND_TRIP, cache, SIZE)
            self.assertNotIn("error", fs, fs)
            self.assertTrue(fs["same"])
            self.assertEqual(fs["length"], SIZE)
            fetched = app.driver.execute_async(_ASSET_FETCH, SIZE)
            self.assertNotIn("error", fetched, fetched)

        figures = {
            "process_start_to_page_navigation_s": round(page["origin"] / 1000 - started, 3),
            "process_start_to_first_page_script_s": round(first_script_s, 3),
            "fs_write_10MiB_ms": round(fs["write_ms"], 1),
            "fs_read_10MiB_ms": round(fs["read_ms"], 1),
            "asset_fetch_bytes": fetched["bytes"],
            "asset_fetch_ms": round(fetched["fetch_ms"], 1),
            "measured_at": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()),
        }
        OUT_DIR.mkdir(parents=True, exist_ok=True)
        (OUT_DIR / "measurements.json").write_text(json.dumps(figures, indent=2) + "\n")
        print("\n" + json.dumps(figures, indent=2))


if __name__ == "__main__":
    unittest.main()
