"""PDF pages drawn by the application look like the PDF: each page of a small corpus (soft-masked
shadows, shadings, blend modes, a Type 3 font, CMYK and indexed images, an annotation, a rotated
page, an offset crop box) goes through the real PDF workspace in the real web view, and the page
image it makes is compared with Poppler's pdftoppm at the same pixel size."""

from __future__ import annotations

import base64
import io
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

import numpy as np
from PIL import Image

from tests.e2e import pdf_corpus
from tests.e2e.harness import OFFLINE, OUT_DIR, WAIT, AppSession, SharedAppTest, require_program

APP_ORIGIN = "vornelda://localhost"

# Two renderers never agree on anti-aliasing, font hinting or how a gradient is dithered: along
# every edge a pixel or two differs by up to the full range. On these pages, edges are at most a
# few percent of the pixels, so an honest rendering stays within a few levels on average per
# channel; a shape drawn in the wrong colour over even 3 % of the page pushes the mean past it.
MEAN_LIMIT = 6.0
# ...and no 16 x 16 block may differ by more than half the range on average: a missing or solid
# black shape of that size is never anti-aliasing.
BLOCK = 16
BLOCK_LIMIT = 127.5

DROP_PDF = """
const [name, data] = arguments;
const zone = document.querySelector('[data-testid="drop-zone"]');
if (!zone) return 'no drop zone';
const transfer = new DataTransfer();
const bytes = Uint8Array.from(atob(data), (c) => c.charCodeAt(0));
transfer.items.add(new File([bytes], name, {type: 'application/pdf'}));
for (const kind of ['dragenter', 'dragover', 'drop']) {
  zone.dispatchEvent(new DragEvent(kind, {bubbles: true, cancelable: true, dataTransfer: transfer}));
}
return 'dropped';
"""

# The page image the workspace made, as its preview holds it (one page a PDF here).
READ_PAGES = """
const done = arguments[0];
const sources = Array.from(document.querySelectorAll('img[src^="blob:"]')).map((img) => img.src);
Promise.all(sources.map((src) => fetch(src).then((r) => r.arrayBuffer()).then((buffer) => {
  let text = '';
  const bytes = new Uint8Array(buffer);
  for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(text);
}))).then(done, (error) => done('error: ' + error));
"""


def poppler_page(pdf: Path, width: int, height: int, out: Path) -> np.ndarray:
    """Poppler's drawing of page 1 (its crop box, as a viewer shows it), width x height pixels."""
    def draw(x: int, y: int) -> np.ndarray:
        subprocess.run([require_program("pdftoppm"), "-png", "-singlefile", "-cropbox", "-f", "1", "-l", "1",
                        "-scale-to-x", str(x), "-scale-to-y", str(y), str(pdf), str(out)],
                       check=True, capture_output=True)
        return np.asarray(Image.open(f"{out}.png").convert("RGB"), dtype=np.int16)

    page = draw(width, height)
    if page.shape[:2] != (height, width):
        # pdftoppm takes the scaled size before the page's rotation.
        page = draw(height, width)
    return page


def differences(app: np.ndarray, reference: np.ndarray) -> tuple[float, float]:
    """Mean absolute difference per channel, and the worst 16 x 16 block's mean."""
    diff = np.abs(app - reference).astype(np.float64)
    height, width = diff.shape[:2]
    rows, columns = height // BLOCK, width // BLOCK
    blocks = diff[:rows * BLOCK, :columns * BLOCK].reshape(rows, BLOCK, columns, BLOCK, 3).mean(axis=(1, 3, 4))
    return float(diff.mean()), float(blocks.max()) if blocks.size else 0.0


class PdfPagesMatchPoppler(SharedAppTest):
    @classmethod
    def setUpClass(cls):
        cls.tmp = Path(tempfile.mkdtemp(prefix="vornelda-pdf-pages-"))
        cls.addClassCleanup(shutil.rmtree, cls.tmp, True)
        cls.corpus = pdf_corpus.write_corpus(cls.tmp / "corpus")
        cls.start_shared_app(AppSession(env=OFFLINE, name="pdf-pages"))

    def render_in_app(self, pdf: Path) -> np.ndarray:
        driver = self.app.driver
        driver.navigate(f"{APP_ORIGIN}/workspace/pdf")
        self.app.wait_for_bridge()
        self.app.wait_for("return document.querySelector('[data-testid=\"drop-zone\"]')")
        data = base64.b64encode(pdf.read_bytes()).decode()
        self.assertEqual(driver.execute(DROP_PDF, pdf.name, data), "dropped")
        self.app.wait_for("return document.querySelectorAll('img[src^=\"blob:\"]').length > 0", 2 * WAIT)
        pages = driver.execute_async(READ_PAGES)
        self.assertIsInstance(pages, list, pages)
        self.assertEqual(len(pages), 1)
        return np.asarray(Image.open(io.BytesIO(base64.b64decode(pages[0]))).convert("RGB"), dtype=np.int16)

    def test_every_page_matches_poppler(self):
        OUT_DIR.mkdir(parents=True, exist_ok=True)
        for name, pdf in self.corpus.items():
            with self.subTest(page=name):
                app = self.render_in_app(pdf)
                height, width = app.shape[:2]
                reference = poppler_page(pdf, width, height, self.tmp / f"{name}-poppler")
                mean, worst_block = differences(app, reference)
                side_by_side = np.concatenate([app, reference], axis=1).astype(np.uint8)
                Image.fromarray(side_by_side).save(OUT_DIR / f"pdf-page-{name}.png")
                print(f"\n{name}: {width}x{height}, mean {mean:.2f}, worst 16x16 block {worst_block:.1f}")
                self.assertLess(mean, MEAN_LIMIT, f"{name}: mean absolute difference per channel")
                self.assertLessEqual(worst_block, BLOCK_LIMIT, f"{name}: worst 16 x 16 block")


if __name__ == "__main__":
    unittest.main()
