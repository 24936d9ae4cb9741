"""Standard erasure takes the text away and leaves the rest: measured on pages drawn with and without
their text, against the whole-box inpainting it replaced, with the engine's own boxes."""

from __future__ import annotations

import dataclasses
import unittest

from tests.sidecar import erasure_pages

# The figures this erasure reached on these pages (see scripts/bench-erasure.sh), with a margin:
# page -> (share of text pixels left, mean error in the text boxes out of 255).
HELD = {
    "flat": (0.005, 0.3),
    "gradient": (0.005, 0.3),
    "photo": (0.05, 2.5),
    "thin-light": (0.005, 0.3),
    "bar": (0.005, 0.5),
    "cards": (0.005, 0.3),
    "bar-titles": (0.005, 0.3),
    "light-bars": (0.005, 0.3),
    "block": (0.005, 0.3),
    "footer": (0.005, 0.3),
    "gradient-bar": (0.01, 0.5),
    "crossing": (0.01, 0.3),
    "small-print": (0.005, 0.3),
    # The stand-in engine's boxes hug soft small print; dense letters then hide the field.
    "soft-print": (0.08, 2.5),
}
# Inside the erased boxes of the slide pages, the share of pixels more than 40/255 off the page
# as drawn without its text.
MAX_BOX_OFF = 0.01


class ErasureQualityTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls) -> None:
        engine = erasure_pages.make_engine()
        cls.pages = {name: make() for name, make in erasure_pages.PAGES.items()}
        cls.lines = {name: erasure_pages.recognise(engine, page) for name, page in cls.pages.items()}
        cls.before = {}
        cls.after = {}
        for name, page in cls.pages.items():
            lines = cls.lines[name]
            cls.before[name] = erasure_pages.figures(page, lines, erasure_pages.erase_as_before(page.with_text, lines))
            cls.after[name] = erasure_pages.figures(page, lines, erasure_pages.erase_as_now(page.with_text, lines))

    def test_the_engine_finds_text_on_every_page(self) -> None:
        for name, page in self.pages.items():
            with self.subTest(page=name):
                self.assertGreater(len(erasure_pages.found_boxes(page, self.lines[name])), 0)

    def test_each_page_keeps_its_figures(self) -> None:
        for name, (residual, box_error) in HELD.items():
            with self.subTest(page=name, figures=self.after[name]):
                self.assertLessEqual(self.after[name]["residual"], residual)
                self.assertLessEqual(self.after[name]["box_error"], box_error)

    def test_bars_headers_and_gradients_come_back_as_drawn(self) -> None:
        for name in erasure_pages.BAR_PAGES:
            if name == "soft-print":
                continue
            with self.subTest(page=name, figures=self.after[name]):
                self.assertLessEqual(self.after[name]["box_off"], MAX_BOX_OFF)

    def test_text_takes_its_ink_colour_on_bars_and_off_them(self) -> None:
        colours = [c for name in erasure_pages.BAR_PAGES
                   for c in erasure_pages.colour_figures(
                       self.pages[name], erasure_pages.answer(self.pages[name], self.lines[name]))]
        titles = [c for c in colours if c["on_bar"]]
        self.assertGreaterEqual(len(titles), 6)
        for colour in titles:
            with self.subTest(title=colour):
                self.assertTrue(colour["within"])
        self.assertGreaterEqual(sum(c["within"] for c in colours), 0.95 * len(colours), colours)

    def test_nothing_outside_the_boxes_changes(self) -> None:
        for name, figures in self.after.items():
            with self.subTest(page=name):
                self.assertEqual(figures["outside_changed"], 0.0)

    def test_text_left_and_error_are_at_most_half_of_whole_box_inpainting(self) -> None:
        for figure in ("residual", "box_error"):
            before = sum(f[figure] for f in self.before.values()) / len(self.before)
            after = sum(f[figure] for f in self.after.values()) / len(self.after)
            with self.subTest(figure=figure, before=before, after=after):
                self.assertGreater(before, 0.0)
                self.assertLessEqual(after, 0.5 * before)

    def test_word_boxes_that_cut_glyphs_still_lose_all_their_ink(self) -> None:
        # As RapidOCR places them: a word's box starting inside its first letter, stopping short
        # of its last, and cut in two in the middle; the line box still holds the whole line.
        for name in ("flat", "photo", "bar", "cards"):
            page = self.pages[name]
            lines = [dataclasses.replace(line, words=[cut for word in line.words for cut in _slivers(word)])
                     for line in self.lines[name]]
            erased = erasure_pages.erase_as_now(page.with_text, lines)
            figures = erasure_pages.figures(page, self.lines[name], erased)
            with self.subTest(page=name, figures=figures):
                self.assertLessEqual(figures["residual"], HELD[name][0])
                self.assertEqual(figures["outside_changed"], 0.0)

    def test_line_boxes_reaching_past_a_bar_keep_its_colours(self) -> None:
        # Detector boxes take in a margin: grown so, the titles' boxes and their rings cross the
        # edges of the bars the titles sit on.
        # (The body lines stay as found: a rule that stops beside a line is another case.)
        page = self.pages["bar"]
        on_bars = [line for line in self.lines["bar"] if line.text in ("Project Timeline", "Delivery in spring")]
        self.assertEqual(len(on_bars), 2)
        lines = [dataclasses.replace(line, words=[dataclasses.replace(w, polygon=_taller(w.polygon, 0.2))
                                                  for w in line.words],
                                     polygon=_taller(line.polygon, 0.2))
                 if line in on_bars else line for line in self.lines["bar"]]
        figures = erasure_pages.figures(page, lines, erasure_pages.erase_as_now(page.with_text, lines))
        self.assertLessEqual(figures["residual"], HELD["bar"][0], figures)
        self.assertLessEqual(figures["box_error"], HELD["bar"][1], figures)


def _box(polygon):
    xs = [p[0] for p in polygon]
    ys = [p[1] for p in polygon]
    return min(xs), min(ys), max(xs), max(ys)


def _quad(x0, y0, x1, y1):
    return [(x0, y0), (x1, y0), (x1, y1), (x0, y1)]


def _slivers(word):
    x0, y0, x1, y1 = _box(word.polygon)
    # Cuts a little deeper than the real engine's were (a few pixels into a 40-60 px letter).
    cut = 0.15 * (y1 - y0)
    middle = 0.5 * (x0 + x1)
    return [dataclasses.replace(word, polygon=_quad(x0 + cut, y0, middle - cut, y1)),
            dataclasses.replace(word, polygon=_quad(middle + cut, y0, x1 - cut, y1))]


def _taller(polygon, share):
    x0, y0, x1, y1 = _box(polygon)
    grow = share * (y1 - y0)
    return _quad(x0, y0 - grow, x1, y1 + grow)


if __name__ == "__main__":
    unittest.main()
