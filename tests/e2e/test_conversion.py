"""The conversion road through the web UI, end to end.

The real application under Xvfb provisions its engine offline (engine_env), runs the real
sidecar with the Tesseract-backed test engine, and is driven like a user would: files go in
through the workspace's file chooser or a drop on the drop zone, "Convert to PowerPoint" is
clicked, and the .pptx that comes out is read back from the cache folder and the history folder.
"""

from __future__ import annotations

import base64
import io
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
import xml.etree.ElementTree as ET
import zipfile
from pathlib import Path

from PIL import Image, ImageDraw, ImageFont

from tests.e2e import slides
from tests.e2e.engine_env import EngineEnvironment, find_sidecars, wait_until
from tests.e2e.harness import OUT_DIR, WAIT, AppSession, SharedAppTest, app_path, require_program
from tests.e2e.pptx_reader import EMU_PER_INCH, NS, read_pptx

APP_ORIGIN = "vornelda://localhost"
IDENTIFIER = "com.vornelda.desktop.beta"
# Provisioning the stand-in engine, and converting three pages with it; a busy two-core machine
# takes minutes for either.
READY_TIMEOUT = 300
CONVERT_TIMEOUT = 300
WIDE_SLIDE = (12_191_695, 6_858_000)  # 13.333 x 7.5 in
A_NS = NS["a"]

# Remembers every toast the page shows (they leave after a few seconds) and every text the
# workspace header's status takes, in order.
PAGE_RECORDER = """
if (!window.__toasts) {
  window.__toasts = [];
  window.__statuses = [];
  const seen = new WeakSet();
  const scan = () => {
    for (const toast of document.querySelectorAll('[data-sonner-toast]')) {
      if (seen.has(toast)) continue;
      const text = (toast.querySelector('[data-title]') || toast).textContent.trim();
      if (!text) continue;
      seen.add(toast);
      window.__toasts.push({type: toast.getAttribute('data-type'), text});
    }
    const status = document.querySelector('[data-testid="workspace-status"]');
    // The status text alone: a setup-progress percentage may stand beside it for a moment.
    const label = status && status.querySelector('[title]');
    const now = label ? {text: label.textContent.trim(), tone: status.getAttribute('data-tone')} : null;
    const last = window.__statuses[window.__statuses.length - 1];
    if (now && (!last || last.text !== now.text || last.tone !== now.tone)) window.__statuses.push(now);
  };
  new MutationObserver(scan).observe(document.body,
    {childList: true, subtree: true, characterData: true, attributes: true});
  scan();
}
return true;
"""

# Drops files on the drop zone the way the web view delivers a real drop: dragenter, dragover,
# drop, with a DataTransfer holding File objects made in the page from the given bytes.
DROP_SCRIPT = """
const [items] = arguments;
const zone = document.querySelector('[data-testid="drop-zone"]');
if (!zone) return 'no drop zone';
const transfer = new DataTransfer();
for (const {name, type, data} of items) {
  const bytes = Uint8Array.from(atob(data), (c) => c.charCodeAt(0));
  transfer.items.add(new File([bytes], name, {type}));
}
for (const kind of ['dragenter', 'dragover', 'drop']) {
  zone.dispatchEvent(new DragEvent(kind, {bubbles: true, cancelable: true, dataTransfer: transfer}));
}
return 'dropped';
"""

# Waits until every image on the page is decoded and two frames are painted, so a screenshot
# shows what the user sees.
SETTLE_SCRIPT = """
const done = arguments[0];
Promise.all(Array.from(document.images).map((image) => image.decode().catch(() => null)))
  .then(() => requestAnimationFrame(() => requestAnimationFrame(() => done(true))));
"""

RECORDING_LAUNCHER = """#!/usr/bin/python3
import json, sys
with open(%r, "a") as record:
    record.write(json.dumps(sys.argv[1:]) + "\\n")
"""


def words(text: str) -> str:
    """Lower-case words only: what must survive OCR, whatever the spacing and punctuation."""
    return " ".join(re.findall(r"[a-z0-9]+", text.casefold()))


def inked_share(image: Image.Image, background: str) -> float:
    """Share of the pixels that clearly differ from the slide's background colour."""
    ref = tuple(int(background[i:i + 2], 16) for i in (1, 3, 5))
    pixels = list(image.getdata())
    return sum(max(abs(a - b) for a, b in zip(p, ref)) > 48 for p in pixels) / max(1, len(pixels))


def drawn_lines(index: int) -> list[tuple[str, tuple[int, int, int, int]]]:
    """(text, pixel box) of every line drawn on one of the test slides."""
    draw = ImageDraw.Draw(Image.new("RGB", (1, 1)))
    return [(text, draw.textbbox(position, text, font=ImageFont.truetype(slides.FONT, size)))
            for text, _colour, size, position in slides.SLIDES[index][1]]


class ConversionEndToEnd(SharedAppTest):
    """One application and one provisioned engine for the class; every test starts on a freshly
    loaded workspace route, so no state leaks from one test into the next."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = Path(tempfile.mkdtemp(prefix="vornelda-conversion-"))
        cls.addClassCleanup(shutil.rmtree, cls.tmp, True)
        cls.launches = cls.tmp / "launches.jsonl"
        launcher = cls.tmp / "launcher"
        launcher.write_text(RECORDING_LAUNCHER % str(cls.launches))
        launcher.chmod(0o755)
        cls.inputs = cls.tmp / "inputs"
        # Names out of natural order: the workspace must sort them as Slide1, slide2, slide10.
        cls.images = slides.write_slide_pngs(cls.inputs, ["slide10.png", "slide2.png", "Slide1.png"])
        cls.pdf = slides.write_pdf(cls.inputs / "deck.pdf", pages=3)

        cls.engine = cls.enterClassContext(EngineEnvironment())
        cls.start_shared_app(
            AppSession(env={**cls.engine.env, "VORNELDA_LAUNCHER": str(launcher)}, name="conversion"))
        cls.cache_pptx = cls.app.tmp / "cache" / IDENTIFIER / "pptx"
        cls.history = cls.app.tmp / "data" / IDENTIFIER / "History"

    @classmethod
    def app_started(cls):
        cls.app.wait_for_bridge()
        # The page as it comes up at launch, before any navigation of ours (given a moment for
        # the router's redirects).
        try:
            cls.app.wait_for("return document.body.innerText.includes('Choose images')")
        except AssertionError:
            pass
        cls.launch_text = cls.app.driver.execute("return document.body.innerText")
        cls.launch_url = cls.app.driver.current_url()
        # Let the engine's start-up finish first: a setup record arriving after a test has loaded
        # its page would show in the header beside that test's own status texts.
        wait_until(lambda: (lambda a: a.get("ok") and a["value"]["ready"] and a["value"]["ocr_ready"])(
            cls.app.invoke("local_ocr_status")), READY_TIMEOUT, interval=0.2, what="the engine to be ready")

    # --- driving the page ---------------------------------------------------------------
    def open_workspace(self, source: str, theme: str = "light", history_dir: str | None = None) -> None:
        driver = self.app.driver
        self.app.open_route(f"/workspace/{source}", theme, history_dir)
        self.app.wait_for("return document.querySelector('[data-testid=\"drop-zone\"]')")
        driver.execute(PAGE_RECORDER)
        dark = driver.execute("return document.documentElement.classList.contains('dark')")
        self.assertEqual(dark, theme == "dark", f"class 'dark' on <html> with the theme {theme!r}")

    def find(self, xpath: str, timeout: float = WAIT) -> str:
        return self.app.find(xpath, timeout)

    def click_button(self, label: str, timeout: float = WAIT) -> None:
        self.app.click(f"//button[normalize-space(.)={json.dumps(label)}]", timeout)

    def click_link(self, label: str) -> None:
        self.app.click(f"//a[normalize-space(.)={json.dumps(label)}]")

    def choose_files(self, paths: list[Path]) -> None:
        """Picks files in the workspace's (hidden) file chooser, as the chooser dialog would."""
        element = self.find("//input[@type='file']")
        self.app.driver.request("POST", self.app.driver.session(f"/element/{element}/value"),
                                {"text": "\n".join(str(p) for p in paths)})

    def drop_files(self, paths: list[Path], types: list[str]) -> None:
        items = [{"name": p.name, "type": t, "data": base64.b64encode(p.read_bytes()).decode()}
                 for p, t in zip(paths, types)]
        self.assertEqual(self.app.driver.execute(DROP_SCRIPT, items), "dropped")

    def toasts(self) -> list[dict]:
        return self.app.driver.execute("return window.__toasts || []")

    def wait_toast(self, text: str, timeout: float = WAIT) -> None:
        wait_until(lambda: any(t["text"] == text for t in self.toasts()), timeout,
                   what=f"the toast {text!r} (toasts so far: {self.toasts()})")

    def wait_convert_enabled(self) -> None:
        xpath = "//button[normalize-space(.)='Convert to PowerPoint']"
        self.app.wait_for(
            "const b = document.evaluate(arguments[0], document, null, 9, null).singleNodeValue;"
            "return b && !b.disabled", READY_TIMEOUT, xpath)

    def convert(self) -> Path:
        """Clicks Convert and waits for the finished state; returns the new cache file."""
        before = set(self.cache_pptx.glob("*.pptx")) if self.cache_pptx.is_dir() else set()
        started_ms = int(time.time() * 1000)
        self.wait_convert_enabled()
        self.click_button("Convert to PowerPoint")
        self.app.wait_for(
            "return document.body.innerText.includes('Open in Office') || "
            "(window.__toasts || []).some((t) => t.type === 'error')", CONVERT_TIMEOUT)
        errors = [t["text"] for t in self.toasts() if t["type"] == "error"]
        self.assertEqual(errors, [], "the conversion raised error toasts")
        produced = sorted(set(self.cache_pptx.glob("*.pptx")) - before)
        self.assertEqual(len(produced), 1, f"one new presentation in {self.cache_pptx}: {produced}")
        name = produced[0].name
        match = re.fullmatch(r"desktop-beta-(\d+)\.pptx", name)
        self.assertIsNotNone(match, name)
        self.assertTrue(started_ms <= int(match.group(1)) <= int(time.time() * 1000), name)
        return produced[0]

    def history_copy_of(self, produced: Path, kind: str) -> Path:
        copies = [p for p in self.history.glob(f"vornelda-{kind}-*.pptx")
                  if p.read_bytes() == produced.read_bytes()]
        self.assertEqual(len(copies), 1, f"one history copy of {produced.name} in {self.history}: "
                                         f"{sorted(p.name for p in self.history.glob('*'))}")
        self.assertRegex(copies[0].name, rf"^vornelda-{kind}-\d+(-\d+)?\.pptx$")
        return copies[0]

    def keep(self, path: Path, name: str) -> None:
        """Keeps a produced presentation beside the screenshots, to open in a presentation program."""
        OUT_DIR.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(path, OUT_DIR / name)

    def screenshot(self, name: str) -> None:
        self.app.driver.execute_async(SETTLE_SCRIPT)
        time.sleep(0.3)  # the compositor paints after the frame callback
        self.app.screenshot(name)

    # --- checking the presentation ------------------------------------------------------
    def assert_presentation(self, path: Path, page_names: list[str], slide_indexes: list[int]) -> None:
        deck = read_pptx(path)
        self.assertEqual(deck.slide_size, WIDE_SLIDE)
        self.assertEqual(len(deck.slides), len(page_names))
        self.assertEqual(deck.core.get("title"), "Vornelda export")
        stored = [name for name, kind in deck.compression.items() if kind != 8 and not name.endswith("/")]
        self.assertEqual(stored, [], "entries not DEFLATE-compressed")

        # Every page, whatever its pixel size after import, shows the drawn slide stretched over
        # the whole slide: drawn pixels map straight to inches.
        drawn = slides.render_slide(0).size
        sx = WIDE_SLIDE[0] / EMU_PER_INCH / drawn[0]
        sy = WIDE_SLIDE[1] / EMU_PER_INCH / drawn[1]
        for slide, name, index in zip(deck.slides, page_names, slide_indexes):
            with self.subTest(slide=slide.part, source=name):
                self.assertIn(f"Source image: {name}", slide.notes)
                # The erased page lies under everything, over the whole slide.
                self.assertEqual(len(slide.pictures), 1, slide.stacking)
                self.assertEqual(slide.stacking[0], "picture")
                picture = slide.pictures[0]
                self.assertEqual((picture.frame.x, picture.frame.y, picture.frame.cx, picture.frame.cy),
                                 (0, 0, *WIDE_SLIDE))
                self.assertTrue(picture.part.startswith("ppt/media/"), picture.part)
                page = Image.open(io.BytesIO(picture.data)).convert("RGB")
                background = slides.SLIDES[index][0]
                for text, (x0, y0, x1, y1) in drawn_lines(index):
                    boxes = [b for b in slide.text_boxes if words(text) in words(b.text)]
                    self.assertEqual(len(boxes), 1, f"{text!r} in one text box of {[b.text for b in slide.text_boxes]}")
                    frame = boxes[0].frame
                    # The picture is the page with its text erased, not the source page.
                    scale = page.width / drawn[0]
                    area = tuple(round(v * scale) for v in (x0, y0, x1, y1))
                    self.assertLess(inked_share(page.crop(area), background), 0.02, f"{text!r} still on the picture")
                    # Where the text was drawn (inches), within what OCR boxes wander.
                    self.assertAlmostEqual(frame.x / EMU_PER_INCH, x0 * sx, delta=0.15, msg=text)
                    self.assertAlmostEqual(frame.y / EMU_PER_INCH, y0 * sy - 0.01, delta=0.15, msg=text)
                    self.assertGreaterEqual(frame.cx / EMU_PER_INCH, (x1 - x0) * sx * 0.9, text)
                    # Font size from the line's height (0.72 pt per point of box height for
                    # Latin text); the drawn box is the glyphs' own height.
                    expected_pt = (y1 - y0) * sy * 72 * 0.72
                    self.assertTrue(boxes[0].font_sizes, text)
                    for size in boxes[0].font_sizes:
                        self.assertGreaterEqual(size, 10, text)
                        self.assertAlmostEqual(size, expected_pt, delta=expected_pt * 0.35, msg=text)

    # --- tests --------------------------------------------------------------------------
    def test_launch_shows_the_image_workspace(self):
        # The window starts on /index.html; the user must land on the images workspace, not on
        # an empty main area.
        self.assertIn("Choose images", self.launch_text, f"at {self.launch_url}")

    def test_images_from_the_chooser_become_one_presentation(self):
        self.open_workspace("images")
        self.screenshot("conversion-images-light-empty")
        self.choose_files(self.images)
        self.app.wait_for("return document.body.innerText.includes('Slide 1 of 3')")
        self.screenshot("conversion-images-light-before")
        produced = self.convert()
        self.wait_toast("Converted 3 slides")
        self.assertIn("PowerPoint is ready", self.app.driver.execute("return document.body.innerText"))
        self.screenshot("conversion-images-light-after")
        statuses = self.app.driver.execute("return window.__statuses")
        recognising = [st for st in statuses if st["text"].startswith("Recognizing text")]
        self.assertEqual([st["text"] for st in recognising],
                         ["Recognizing text 1/3", "Recognizing text 2/3", "Recognizing text 3/3"], statuses)
        self.assertTrue(all(st["tone"] == "primary" for st in recognising), statuses)
        self.assertEqual(statuses[-1], {"text": "PowerPoint is ready", "tone": "emerald"})

        history = self.history_copy_of(produced, "images")
        self.keep(history, "conversion-images.pptx")
        # slide10.png holds slide 0, slide2.png slide 1, Slide1.png slide 2 of the test set.
        self.assert_presentation(history, ["Slide1.png", "slide2.png", "slide10.png"], [2, 1, 0])

    def test_pdf_dropped_on_the_drop_zone_becomes_one_presentation(self):
        self.open_workspace("pdf", theme="dark")
        self.screenshot("conversion-pdf-dark-empty")
        # A PNG dropped beside the PDF never reaches the PDF import.
        png = self.images[0]
        self.drop_files([self.pdf, png], ["application/pdf", "image/png"])
        self.wait_toast("Loaded 3 pages from PDF", timeout=2 * WAIT)
        self.app.wait_for("return document.body.innerText.includes('Slide 1 of 3')")
        footer = self.app.driver.execute("return document.querySelector('[data-testid=\"card-footer\"]').innerText")
        self.assertIn("PDF pages will be rebuilt into one PowerPoint file", footer)
        self.screenshot("conversion-pdf-dark-before")
        produced = self.convert()
        self.wait_toast("Converted 3 slides")
        self.screenshot("conversion-pdf-dark-after")

        history = self.history_copy_of(produced, "pdf")
        self.keep(history, "conversion-pdf.pptx")
        names = [f"deck_page_{i:03d}.png" for i in (1, 2, 3)]
        self.assert_presentation(history, names, [0, 1, 2])

    def test_a_failed_recognition_ends_in_the_error_state_without_a_file(self):
        broken = self.tmp / "failing" / "b-not-an-image.png"
        broken.parent.mkdir(exist_ok=True)
        broken.write_bytes(b"this is text, not a picture\n" * 50)
        good = [self.tmp / "failing" / "a.png", self.tmp / "failing" / "c.png"]
        for source, target in zip(self.images, good):
            shutil.copyfile(source, target)
        self.open_workspace("images")
        self.choose_files([good[0], broken, good[1]])
        self.app.wait_for("return document.body.innerText.includes('Slide 1 of 3')")
        before = set(self.cache_pptx.glob("*.pptx")) if self.cache_pptx.is_dir() else set()
        history_before = set(self.history.glob("*")) if self.history.is_dir() else set()
        self.wait_convert_enabled()
        self.click_button("Convert to PowerPoint")
        self.app.wait_for("return (window.__toasts || []).some((t) => t.type === 'error')", CONVERT_TIMEOUT)
        error = next(t["text"] for t in self.toasts() if t["type"] == "error")
        self.assertTrue(error, "the failure's message is shown")
        # A page the sidecar refuses is that page's error, once: no restart, no repeated text.
        self.assertNotIn("retry failed", error)
        # The header shows that same message beside the destructive dot, and the action bar is empty.
        status = self.app.driver.execute("return window.__statuses[window.__statuses.length - 1]")
        self.assertEqual(status, {"text": error, "tone": "destructive"})
        self.assertEqual(self.app.driver.execute(
            "return document.querySelector('[data-testid=\"action-bar\"]').innerText.trim()"), "")
        recognising = [st["text"] for st in self.app.driver.execute("return window.__statuses")
                       if st["text"].startswith("Recognizing text")]
        self.assertEqual(recognising, ["Recognizing text 1/3", "Recognizing text 2/3"])
        self.assertEqual(set(self.cache_pptx.glob("*.pptx")) if self.cache_pptx.is_dir() else set(), before)
        self.assertEqual(set(self.history.glob("*")) if self.history.is_dir() else set(), history_before)
        self.screenshot("conversion-images-light-error")

    def test_a_killed_sidecar_comes_back_by_itself_and_converts(self):
        self.open_workspace("images")
        self.app.wait_for("return !document.querySelector('[data-testid=\"workspace-status\"]')", READY_TIMEOUT)
        data_home = self.app.tmp / "data"
        [crashed] = find_sidecars(data_home)
        before = self.app.driver.execute("return window.__statuses.length")

        os.kill(crashed.pid, signal.SIGKILL)

        # Nobody touches anything: the header leaves ready and comes back to it on its own.
        self.app.wait_for("return window.__statuses.length > arguments[0]", 30, before)
        self.app.wait_for("return !document.querySelector('[data-testid=\"workspace-status\"]')", READY_TIMEOUT)
        seen = [st["text"] for st in self.app.driver.execute("return window.__statuses")[before:]]
        self.assertTrue(any(text in ("Local OCR sidecar is unreachable", "Restarting local OCR engine")
                            or text.startswith("Starting local OCR engine") for text in seen), seen)
        [restarted] = find_sidecars(data_home)
        self.assertNotEqual(restarted.pid, crashed.pid)
        # Reaped when it died, not left as a zombie until some later restart.
        self.assertFalse(Path(f"/proc/{crashed.pid}").exists())

        self.choose_files(self.images[:1])
        self.app.wait_for("return document.body.innerText.includes('Slide 1 of 1')")
        self.convert()
        self.wait_toast("Converted 1 slide")
        self.screenshot("conversion-after-sidecar-crash")

    def test_the_history_folder_setting(self):
        chosen = self.tmp / "my history"
        blocker = self.tmp / "a file"
        blocker.write_text("not a folder")
        cases = [
            # (stored setting, folder that must receive the copy, error toast that must show)
            (f"  {chosen}  ", chosen, None),
            (str(blocker / "History"), None, "History save failed: Unable to create history directory"),
        ]
        for setting, folder, failure in cases:
            with self.subTest(setting=setting):
                self.open_workspace("images", history_dir=setting)
                self.choose_files(self.images[:1])
                before = set(self.history.glob("*")) if self.history.is_dir() else set()
                self.wait_convert_enabled()
                self.click_button("Convert to PowerPoint")
                self.app.wait_for("return document.body.innerText.includes('Open in Office')", CONVERT_TIMEOUT)
                self.assertIn("Save As", self.app.driver.execute("return document.body.innerText"))
                errors = [t["text"] for t in self.toasts() if t["type"] == "error"]
                if failure is None:
                    self.assertEqual(errors, [])
                    self.assertEqual(len(list(folder.glob("vornelda-images-*.pptx"))), 1)
                else:
                    self.assertEqual(len(errors), 1, errors)
                    self.assertTrue(errors[0].startswith(failure), errors)
                    self.wait_toast("Converted 1 slide")
                # Never the default folder when another one is set.
                self.assertEqual(set(self.history.glob("*")) if self.history.is_dir() else set(), before)

    def test_the_package_opens_without_repair(self):
        # Office refuses parts it cannot place (a paragraph's properties anywhere but first) and
        # declared parts that are missing, and then offers to "repair" the presentation.
        self.open_workspace("images")
        self.choose_files(self.images[:2])
        produced = self.convert()
        with zipfile.ZipFile(produced) as archive:
            names = set(archive.namelist())
            types = ET.fromstring(archive.read("[Content_Types].xml"))
            declared = [o.get("PartName").lstrip("/") for o in types if o.tag.endswith("}Override")]
            with self.subTest("every declared part is in the package"):
                self.assertEqual([p for p in declared if p not in names], [])
            slide_parts = sorted(n for n in names if re.fullmatch(r"ppt/slides/slide\d+\.xml", n))
            self.assertEqual(len(slide_parts), 2)
            for name in slide_parts:
                with self.subTest("paragraph properties come once, first", part=name):
                    root = ET.fromstring(archive.read(name))
                    for paragraph in root.iter(f"{{{A_NS}}}p"):
                        tags = [child.tag.rsplit("}", 1)[-1] for child in paragraph]
                        self.assertIn(tags.count("pPr"), (0, 1), f"paragraph children {tags}")
                        if "pPr" in tags:
                            self.assertEqual(tags.index("pPr"), 0, f"paragraph children {tags}")

    def test_a_drop_outside_the_drop_zone_is_refused(self):
        # The web view would open a file dropped anywhere else and lose the workspace.
        self.open_workspace("images")
        outcome = self.app.driver.execute("""
            const transfer = new DataTransfer();
            transfer.items.add(new File([new Uint8Array([137, 80, 78, 71])], 'stray.png', {type: 'image/png'}));
            const target = document.querySelector('nav') || document.body;
            const fire = (kind) => {
              const event = new DragEvent(kind, {bubbles: true, cancelable: true, dataTransfer: transfer});
              target.dispatchEvent(event);
              return event.defaultPrevented;
            };
            return {dragover: fire('dragover'), drop: fire('drop'), effect: transfer.dropEffect};
        """)
        self.assertEqual(outcome, {"dragover": True, "drop": True, "effect": "none"})
        self.assertEqual(self.app.driver.current_url(), f"{APP_ORIGIN}/workspace/images")
        self.assertIn("Choose images", self.app.driver.execute("return document.body.innerText"))

    def test_open_in_office_hands_the_presentation_to_the_launcher(self):
        self.open_workspace("images")
        self.choose_files(self.images[:1])
        produced = self.convert()
        self.launches.unlink(missing_ok=True)
        self.click_button("Open in Office")
        recorded = wait_until(lambda: self.launches.is_file() and self.launches.read_text().splitlines(),
                              20, what="the launcher to be called")
        self.assertEqual([json.loads(line) for line in recorded], [[str(produced)]])
        self.assertEqual([t for t in self.toasts() if t["type"] == "error"], [])

    def test_history_lists_the_conversions_newest_first_and_opens_them(self):
        copies = []
        for image in (self.images[0], self.images[2]):
            self.open_workspace("images")
            self.choose_files([image])
            produced = self.convert()
            copies.append(self.history_copy_of(produced, "images"))
            time.sleep(0.05)  # two copies never share a modification time
        self.click_link("History")
        rows = self.app.wait_for("""
            const list = document.querySelector('[data-testid="history-list"]');
            return list && Array.from(list.querySelectorAll('li'))
              .map((row) => row.querySelector('.font-semibold').textContent);""", 20)
        on_disk = sorted(self.history.glob("*.pptx"), key=lambda p: p.stat().st_mtime_ns, reverse=True)
        self.assertEqual(rows, [p.name for p in on_disk])
        self.assertEqual(rows[:2], [copies[1].name, copies[0].name], "the newest conversion first")
        self.assertIn(str(self.history), self.app.driver.execute("return document.body.innerText"))

        self.launches.unlink(missing_ok=True)
        self.click_button("Open")  # the first row's
        recorded = wait_until(lambda: self.launches.is_file() and self.launches.read_text().splitlines(),
                              20, what="the launcher to be called")
        self.assertEqual([json.loads(line) for line in recorded], [[str(copies[1])]])
        self.assertEqual([t for t in self.toasts() if t["type"] == "error"], [])

    def test_save_as_writes_the_chosen_path(self):
        xdotool = require_program("xdotool")
        self.open_workspace("images")
        self.choose_files(self.images[1:2])
        produced = self.convert()
        target = self.tmp / "chosen folder" / "deck copy.pptx"
        target.parent.mkdir(exist_ok=True)
        env = self.app.env()

        def dialog():
            ids = subprocess.run([xdotool, "search", "--onlyvisible", "--name", "."], env=env,
                                 capture_output=True, text=True).stdout.split()
            names = {i: subprocess.run([xdotool, "getwindowname", i], env=env, capture_output=True,
                                       text=True).stdout.strip() for i in ids}
            return next((i for i, n in names.items() if n and n != "Vornelda"), None)

        def save_as(typed: Path) -> None:
            self.click_button("Save As")
            window = wait_until(dialog, WAIT, what="the save dialog")
            subprocess.run([xdotool, "windowfocus", "--sync", window], env=env, check=True)
            # The name field holds the default name, selected: typing a full path replaces it.
            subprocess.run([xdotool, "key", "--clearmodifiers", "ctrl+a"], env=env, check=True)
            subprocess.run([xdotool, "type", "--delay", "5", str(typed)], env=env, check=True)
            subprocess.run([xdotool, "key", "Return"], env=env, check=True)

        save_as(target)
        self.wait_toast(f"Saved to {target.name}")
        self.assertEqual(target.read_bytes(), produced.read_bytes())

        # A name typed without an extension is saved as a presentation beside it.
        save_as(target.parent / "deck")
        self.wait_toast("Saved to deck.pptx")
        self.assertEqual((target.parent / "deck.pptx").read_bytes(), produced.read_bytes())
        self.assertFalse((target.parent / "deck").exists())



class ConvertWaitsForTheEngine(unittest.TestCase):
    """A fresh data folder: the workspace is usable while the engine is still being set up, and
    Convert turns on by itself once the engine is ready."""

    def test_convert_turns_on_when_the_engine_is_ready(self):
        inputs = Path(tempfile.mkdtemp(prefix="vornelda-conversion-wait-"))
        self.addCleanup(shutil.rmtree, inputs, True)
        image = slides.write_slide_pngs(inputs, ["only.png"])[0]
        # The runtime download is held back until the page has been seen waiting.
        with EngineEnvironment(hold_runtime=True) as engine, \
                AppSession(env=engine.env, name="conversion-wait") as app:
            app.wait_for_bridge()
            app.driver.navigate(f"{APP_ORIGIN}/workspace/images")
            app.wait_for_bridge()
            app.wait_for("return document.querySelector('[data-testid=\"drop-zone\"]')")
            app.driver.execute(PAGE_RECORDER)
            found = app.driver.request("POST", app.driver.session("/element"),
                                       {"using": "xpath", "value": "//input[@type='file']"})
            app.driver.request("POST", app.driver.session(f"/element/{next(iter(found.values()))}/value"),
                               {"text": str(image)})
            waiting = app.wait_for("""
                const b = document.evaluate("//button[normalize-space(.)='Convert to PowerPoint']",
                                            document, null, 9, null).singleNodeValue;
                const status = document.querySelector('[data-testid="workspace-status"]');
                return b && status && {disabled: b.disabled, title: b.title, text: status.innerText.trim(),
                                       tone: status.getAttribute('data-tone')};""")
            self.assertTrue(waiting["disabled"], waiting)
            self.assertTrue(waiting["title"], f"the disabled button explains itself: {waiting}")
            self.assertEqual(waiting["tone"], "amber", waiting)
            engine.release_runtime()
            app.wait_for("""
                const b = document.evaluate("//button[normalize-space(.)='Convert to PowerPoint']",
                                            document, null, 9, null).singleNodeValue;
                return b && !b.disabled && !b.title""", READY_TIMEOUT)
            # Ready: the header has nothing left to say.
            app.wait_for("return !document.querySelector('[data-testid=\"workspace-status\"]')")
            tones = {st["tone"] for st in app.driver.execute("return window.__statuses")}
            self.assertNotIn("destructive", tones)


class RetryAfterTheMonitorGaveUp(unittest.TestCase):
    """A sidecar that dies and cannot come back: the monitor's restarts are spent, the header says
    why and offers Retry, and Retry brings the engine back once the cause is gone."""

    def test_retry_brings_back_a_sidecar_the_monitor_gave_up_on(self):
        # An install folder of our own, so its server.py can be broken without touching the build.
        install = Path(tempfile.mkdtemp(prefix="vornelda-install-"))
        self.addCleanup(shutil.rmtree, install, True)
        shutil.copytree(app_path().parent, install, dirs_exist_ok=True)
        server = install / "sidecar" / "server.py"
        working = server.read_bytes()
        previous = os.environ.get("VORNELDA_APP")
        os.environ["VORNELDA_APP"] = str(install / app_path().name)
        self.addCleanup(lambda: os.environ.pop("VORNELDA_APP") if previous is None
                        else os.environ.__setitem__("VORNELDA_APP", previous))
        header = "const s = document.querySelector('[data-testid=\"workspace-status\"]'); "
        retry = "document.evaluate(\"//button[normalize-space(.)='Retry']\", document, null, 9, null).singleNodeValue"

        with EngineEnvironment() as engine, AppSession(env=engine.env, name="retry") as app:
            app.wait_for_bridge()
            app.driver.navigate(f"{APP_ORIGIN}/workspace/images")
            app.wait_for_bridge()
            app.wait_for("return document.querySelector('[data-testid=\"drop-zone\"]')")
            app.wait_for(f"{header} return !s", READY_TIMEOUT)
            [crashed] = find_sidecars(app.tmp / "data")

            server.write_text("import sys\nsys.exit('engine exploded')\n")
            os.kill(crashed.pid, signal.SIGKILL)

            # The monitor's three restarts are spent (server.py ran four times in all); the header
            # gives the reason they failed and offers Retry.
            def server_runs() -> int:
                return sum(1 for c in engine.python_calls() if c["argv"] and c["argv"][0].endswith("/server.py"))
            wait_until(lambda: server_runs() == 4, READY_TIMEOUT, what="the monitor's three restarts")
            app.wait_for(f"return !!{retry}")
            app.wait_for(f"{header} return s && s.innerText.includes('did not start')")
            text = app.driver.execute(f"{header} return s && s.innerText.trim()")
            self.assertEqual(text, "Local OCR sidecar did not start: engine exploded")
            app.screenshot("engine-gave-up-offers-retry")
            self.assertEqual(find_sidecars(app.tmp / "data"), [])
            time.sleep(2)
            self.assertEqual(server_runs(), 4, "no restarts after giving up")

            server.write_bytes(working)
            app.driver.execute(f"{retry}.click(); return true")
            app.wait_for(f"{header} return !s", READY_TIMEOUT)
            [back] = find_sidecars(app.tmp / "data")
            self.assertNotEqual(back.pid, crashed.pid)
            self.assertFalse(app.driver.execute(f"return !!{retry}"), "no Retry once the engine is ready")


if __name__ == "__main__":
    unittest.main()
