"""How the tests read a slide back: text boxes of one line left to right, then the lines top to
bottom (the layout's own box order is not this rule's business)."""

import unittest

from tests.e2e.pptx_reader import Frame, TextBox, reading_order

LINE = 400_000  # EMU: the height of a line of text in these cases


def box(text: str, x: int, y: int, height: int = LINE) -> TextBox:
    return TextBox(text, Frame(x, y, 1_000_000, height), [])


class ReadingOrderTest(unittest.TestCase):
    def test_cases(self):
        cases = [
            # Tops on either side of a 100,000 EMU step: rounding the tops read these backwards.
            ("one line whose tops straddle a step", [box("meeting", 3_000_000, 149_000),
                                                     box("planning", 1_600_000, 151_000),
                                                     box("annual", 200_000, 160_000)],
             ["annual", "planning", "meeting"]),
            ("one line, the second box a third of a line lower", [box("right", 2_000_000, 1_000_000 + LINE // 3),
                                                                  box("left", 200_000, 1_000_000)],
             ["left", "right"]),
            ("two lines overlapping by less than half", [box("second line, left", 200_000, 1_000_000 + LINE * 3 // 5),
                                                         box("first line, right", 2_000_000, 1_000_000)],
             ["first line, right", "second line, left"]),
            ("lines top to bottom, each left to right", [box("d", 2_000_000, 3_000_000), box("c", 200_000, 3_010_000),
                                                         box("b", 2_000_000, 1_000_000), box("a", 200_000, 990_000)],
             ["a", "b", "c", "d"]),
            # Half the smaller height is what counts: a small word halfway down a big title.
            ("a small box mostly inside a tall one", [box("small", 5_000_000, 1_300_000, LINE // 2),
                                                      box("Title", 200_000, 1_000_000, LINE * 2)],
             ["Title", "small"]),
            ("a small box just below a tall one", [box("below", 200_000, 1_000_000 + LINE * 2 - LINE // 5, LINE // 2),
                                                   box("Title", 2_000_000, 1_000_000, LINE * 2)],
             ["Title", "below"]),
            ("nothing", [], []),
        ]
        for name, boxes, expected in cases:
            with self.subTest(name):
                self.assertEqual([b.text for b in reading_order(boxes)], expected)


if __name__ == "__main__":
    unittest.main()
