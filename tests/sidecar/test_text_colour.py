"""The colour of a line is the colour of its ink, measured from its pixels."""

from __future__ import annotations

import unittest

from tests.sidecar.support import colour_distance, font, hex_to_rgb
from vornelda_ocr.text_colour import hex_colour, text_colour


def drawn(text: str, size: int, ink, paper, loose: int = 0):
    """An image with one line of text and the line's box (tight, or loosened)."""
    import numpy as np
    from PIL import Image, ImageDraw

    image = Image.new("RGB", (900, 200), paper)
    draw = ImageDraw.Draw(image)
    draw.text((40, 60), text, font=font(size), fill=ink)
    left, top, right, bottom = draw.textbbox((40, 60), text, font=font(size))
    left, top, right, bottom = left - loose, top - loose, right + loose, bottom + loose
    polygon = [(left, top), (right, top), (right, bottom), (left, bottom)]
    return np.asarray(image), polygon


class TextColourTest(unittest.TestCase):
    def test_ink_colour_on_various_backgrounds(self) -> None:
        cases = [
            # name, ink, paper, font size, box slack in px, tolerance
            ("black on white", (0, 0, 0), (255, 255, 255), 40, 6, 6),
            ("dark grey on cream", (40, 40, 40), (250, 246, 230), 32, 4, 8),
            ("white on navy", (255, 255, 255), (10, 20, 80), 40, 6, 6),
            ("light grey on near black", (220, 220, 220), (20, 20, 20), 28, 3, 8),
            ("red on white", (210, 20, 30), (255, 255, 255), 36, 5, 6),
            ("green on yellow", (0, 120, 40), (250, 230, 90), 36, 5, 6),
            ("tight box whose edge is ink", (20, 40, 160), (245, 245, 245), 48, 0, 10),
            ("small text, mostly anti-aliased", (0, 0, 0), (255, 255, 255), 13, 2, 20),
        ]
        for name, ink, paper, size, slack, tolerance in cases:
            with self.subTest(name):
                image, polygon = drawn("Measured ink colour", size, ink, paper, slack)
                colour = text_colour(image, polygon)
                self.assertLessEqual(colour_distance(hex_to_rgb(colour), ink), tolerance, colour)
                # Never the background's colour.
                self.assertGreater(colour_distance(hex_to_rgb(colour), paper), 60, colour)

    def test_title_on_a_bar_barely_taller_than_its_text(self) -> None:
        """The box, and anything around it, may reach past the bar onto the page: the title's
        colour is still the ink's, never the bar's."""
        import numpy as np
        from PIL import Image, ImageDraw

        cases = [
            # name, ink, bar, page, bar height / text height, box reach past the text (share of its height)
            ("white on red, bar 1.1x, box past the bar", (255, 255, 255), (192, 38, 45), (255, 255, 255), 1.1, 0.25),
            ("white on green, bar 1.4x", (255, 255, 255), (36, 128, 68), (255, 255, 255), 1.4, 0.1),
            ("light grey on grey, bar 2x", (236, 236, 236), (88, 90, 96), (255, 255, 255), 2.0, 0.1),
            ("dark teal on yellow, bar 1.2x, box past the bar", (35, 55, 59), (250, 221, 92), (250, 250, 250), 1.2, 0.3),
            ("white on navy, page darker than the ink's field", (255, 255, 255), (31, 78, 154), (20, 20, 20), 1.25, 0.2),
        ]
        for name, ink, bar, page, factor, reach in cases:
            with self.subTest(name):
                image = Image.new("RGB", (900, 220), page)
                draw = ImageDraw.Draw(image)
                left, top, right, bottom = draw.textbbox((60, 80), "Results by Region", font=font(48, bold=True))
                half = factor * (bottom - top) / 2
                middle = (top + bottom) / 2
                draw.rectangle((0, round(middle - half), 899, round(middle + half) - 1), fill=bar)
                draw.text((60, 80), "Results by Region", font=font(48, bold=True), fill=ink)
                grow = reach * (bottom - top)
                polygon = [(left - 4, top - grow), (right + 4, top - grow), (right + 4, bottom + grow),
                           (left - 4, bottom + grow)]
                colour = text_colour(np.asarray(image), polygon)
                self.assertLessEqual(colour_distance(hex_to_rgb(colour), ink), 24, colour)

    def test_box_without_ink_gives_a_readable_colour(self) -> None:
        import numpy as np

        for paper, expected in (((250, 250, 250), "#000000"), ((15, 15, 40), "#FFFFFF")):
            with self.subTest(paper=paper):
                image = np.full((100, 300, 3), paper, dtype=np.uint8)
                self.assertEqual(text_colour(image, [(10, 10), (200, 10), (200, 60), (10, 60)]), expected)

    def test_box_outside_the_image_has_no_colour(self) -> None:
        import numpy as np

        image = np.zeros((50, 50, 3), dtype=np.uint8)
        self.assertIsNone(text_colour(image, [(60, 60), (90, 60), (90, 80), (60, 80)]))

    def test_box_covering_the_whole_image_still_measures(self) -> None:
        image, _ = drawn("Edge to edge", 40, (200, 0, 0), (255, 255, 255))
        height, width = image.shape[:2]
        colour = text_colour(image, [(0, 0), (width, 0), (width, height), (0, height)])
        self.assertLessEqual(colour_distance(hex_to_rgb(colour), (200, 0, 0)), 12, colour)

    def test_hex_colour_clamps_and_uses_upper_case(self) -> None:
        self.assertEqual(hex_colour((26.4, 43.6, 300)), "#1A2CFF")
        self.assertEqual(hex_colour((-5, 0, 15)), "#00000F")


class CorePercentileTest(unittest.TestCase):
    def test_the_cores_threshold_is_numpys_percentile(self):
        import numpy as np

        from vornelda_ocr.text_ink import _percentile

        rng = np.random.default_rng(7)
        for size in (1, 2, 3, 99, 100, 101, 4000):
            for percent in (0, 50, 99, 100):
                with self.subTest(size=size, percent=percent):
                    values = rng.integers(0, 256, size).astype(np.uint8)
                    self.assertAlmostEqual(_percentile(values, percent), float(np.percentile(values, percent)))


if __name__ == "__main__":
    unittest.main()
