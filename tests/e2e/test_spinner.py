"""A spinner turns while a conversion runs, and the web view paints it without compositing.

Composited, every frame of a 14 px spinner had the whole view redrawn by GL; on a machine
without a GPU (this virtual display, many laptops' fallbacks) that is a software rasteriser
taking a core and more from the OCR engine. The window's view must paint the spinner as a
small damaged area: its web process has no compositor thread, and the spinner still turns.
"""

from __future__ import annotations

import io
import shutil
import tempfile
import unittest
from pathlib import Path

from PIL import Image

from tests.e2e import slides
from tests.e2e.engine_env import EngineEnvironment, wait_until
from tests.e2e.harness import OUT_DIR, AppSession

APP_ORIGIN = "vornelda://localhost"
CONVERT_BUTTON = "//button[normalize-space(.)='Convert to PowerPoint']"
FOOTER_SPINNER = '[data-testid="card-footer"] svg.animate-spin'
# Long enough that the first page is still being read when every check below is done.
OCR_DELAY_SECONDS = 120
# Threads of a web process that composites its layers: WebKit's compositor, and the threads
# of Mesa's software GL rasteriser where there is no GPU.
COMPOSITING_THREADS = ("Compositor", "llvmpipe")


def thread_names(pid: int) -> list[str]:
    names = []
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            names.append((task / "comm").read_text().strip())
        except OSError:
            continue
    return names


class SpinnerWhileConverting(unittest.TestCase):
    def test_the_conversion_spinner_turns_and_the_view_composites_nothing(self):
        inputs = Path(tempfile.mkdtemp(prefix="vornelda-spinner-"))
        self.addCleanup(shutil.rmtree, inputs, True)
        image = slides.write_slide_pngs(inputs, ["only.png"])[0]
        with EngineEnvironment(engine_env={"VORNELDA_TEST_ENGINE_OCR_DELAY": str(OCR_DELAY_SECONDS)}) as engine, \
                AppSession(env=engine.env, name="spinner") as app:
            app.wait_for_bridge()
            app.driver.navigate(f"{APP_ORIGIN}/workspace/images")
            app.wait_for_bridge()
            found = app.driver.request("POST", app.driver.session("/element"),
                                       {"using": "xpath", "value": "//input[@type='file']"})
            app.driver.request("POST", app.driver.session(f"/element/{next(iter(found.values()))}/value"),
                               {"text": str(image)})
            app.wait_for("const b = document.evaluate(arguments[0], document, null, 9, null).singleNodeValue;"
                         "return b && !b.disabled", 90, CONVERT_BUTTON)
            app.click(CONVERT_BUTTON)
            box = app.wait_for(f"""
                const spinner = document.querySelector('{FOOTER_SPINNER}');
                if (!spinner) return null;
                const r = spinner.getBoundingClientRect();
                return r.width > 0 && {{x: r.left, y: r.top, width: r.width, height: r.height}};""", 30)

            # Turning: the spinner's pixels take several different looks in a row of screenshots.
            area = (int(box["x"]) - 1, int(box["y"]) - 1, int(box["x"] + box["width"]) + 2,
                    int(box["y"] + box["height"]) + 2)
            looks: set[bytes] = set()

            def seen_turning() -> bool:
                shot = Image.open(io.BytesIO(app.driver.screenshot_png())).convert("RGB")
                looks.add(shot.crop(area).tobytes())
                return len(looks) >= 3

            wait_until(seen_turning, 60, interval=0.1, what="three different pictures of the turning spinner")
            self.assertTrue(app.driver.execute(f"return !!document.querySelector('{FOOTER_SPINNER}')"),
                            "the conversion ended before the checks; the spinner must still be showing")

            web = app.web_process_pid()
            self.assertIsNotNone(web, "the application's web process")
            compositing = [name for name in thread_names(web) if any(t in name for t in COMPOSITING_THREADS)]
            self.assertEqual(compositing, [], "the web view composites its layers while the spinner turns")

            OUT_DIR.mkdir(parents=True, exist_ok=True)
            (OUT_DIR / "conversion-spinner.png").write_bytes(app.driver.screenshot_png())


if __name__ == "__main__":
    unittest.main()
