"""A spinner turns while a conversion runs, and what the view shows keeps up with the page.

The view composites only the areas that changed (what a turning spinner costs is the engine
benchmark's figure); a damage-tracking fault shows as a spinner frozen on screen or a footer
that still shows it after the conversion, which this test catches through screenshots.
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

CONVERT_BUTTON = "//button[normalize-space(.)='Convert to PowerPoint']"
FOOTER_SPINNER = '[data-testid="card-footer"] svg.animate-spin'


class SpinnerWhileConverting(unittest.TestCase):
    def test_the_conversion_spinner_turns_and_leaves_the_screen_when_the_conversion_ends(self):
        inputs = Path(tempfile.mkdtemp(prefix="vornelda-spinner-"))
        self.addCleanup(shutil.rmtree, inputs, True)
        image = slides.write_slide_pngs(inputs, ["only.png"])[0]
        # The engine holds the page at this gate until the spinner has been seen turning.
        gate = inputs / "ocr-gate"
        with EngineEnvironment(engine_env={"VORNELDA_TEST_ENGINE_OCR_GATE": str(gate)}) as engine, \
                AppSession(env=engine.env, name="spinner") as app:
            app.wait_for_bridge()
            app.open_route("/workspace/images")
            chooser = app.find("//input[@type='file']", 60)
            app.driver.request("POST", app.driver.session(f"/element/{chooser}/value"), {"text": str(image)})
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
                            "the spinner shows while the engine holds the page")

            # The spinner's own colour (the theme's accent): its most saturated pixel. Text
            # around it on the footer is grey.
            shots = [Image.frombytes("RGB", (area[2] - area[0], area[3] - area[1]), look) for look in looks]
            ink = max((p for shot in shots for p in shot.getdata()), key=lambda p: max(p) - min(p))
            self.assertGreater(max(ink) - min(ink), 100, "the spinner shows in its accent colour")

            gate.touch()
            app.wait_for("return document.body.innerText.includes('Open in Office')", 120)
            app.wait_for(f"return !document.querySelector('{FOOTER_SPINNER}')", 30)

            def spinner_gone_from_screen() -> bool:
                shot = Image.open(io.BytesIO(app.driver.screenshot_png())).convert("RGB").crop(area)
                return all(max(abs(a - b) for a, b in zip(p, ink)) > 60 for p in shot.getdata())

            wait_until(spinner_gone_from_screen, 30, interval=0.5,
                       what="the screen to stop showing the spinner once the conversion ended")

            OUT_DIR.mkdir(parents=True, exist_ok=True)
            (OUT_DIR / "conversion-spinner-ended.png").write_bytes(app.driver.screenshot_png())


if __name__ == "__main__":
    unittest.main()
