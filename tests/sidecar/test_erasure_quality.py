"""Standard erasure takes the text away and leaves the rest: measured on pages drawn with and without
their text, against the whole-box inpainting it replaced, with the engine's own boxes."""

from __future__ import annotations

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
}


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


if __name__ == "__main__":
    unittest.main()
