"""From engine output to the JSON page: word runs, boxes, engine adapters, erasure."""

from __future__ import annotations

import unittest
from types import SimpleNamespace

from vornelda_ocr.engines import Line, Word, paddle_result_to_lines, rapid_output_to_lines
from vornelda_ocr.erasure import ErasureUnavailable, LamaEraser, erase_standard, text_mask
from vornelda_ocr.ocr_page import bounding_box, build_page, split_into_runs


def quad(x0, y0, x1, y1):
    return [(x0, y0), (x1, y0), (x1, y1), (x0, y1)]


def words(*texts):
    return [Word(t, quad(10 * i, 0, 10 * i + 8, 10)) for i, t in enumerate(texts)]


class RunsTest(unittest.TestCase):
    def test_runs_spell_the_content_or_are_left_out(self) -> None:
        cases = [
            ("two words", "Hello world", ["Hello", "world"], ["Hello ", "world"]),
            ("extra blanks stay with the word before", "a  b", ["a", "b"], ["a  ", "b"]),
            ("leading text goes to the first run", " (x) y", ["(x)", "y"], [" (x) ", "y"]),
            ("characters of CJK text", "天地人", ["天", "地", "人"], ["天", "地", "人"]),
            ("repeated word", "no no", ["no", "no"], ["no ", "no"]),
            ("word not in the content", "Hello world", ["Hello", "there"], None),
            ("words out of order", "Hello world", ["world", "Hello"], None),
            ("blank word", "Hello", [" "], None),
        ]
        for name, content, tokens, expected in cases:
            with self.subTest(name):
                pieces = split_into_runs(content, words(*tokens))
                got = None if pieces is None else [text for text, _ in pieces]
                self.assertEqual(got, expected)

    def test_bounding_box_is_whole_pixels_clipped_to_the_image(self) -> None:
        cases = [
            (quad(10.4, 20.6, 50.2, 40.0), {"x": 10, "y": 20, "width": 41, "height": 20}),
            (quad(-5, -3, 30, 30), {"x": 0, "y": 0, "width": 30, "height": 30}),
            (quad(90, 90, 130, 120), {"x": 90, "y": 90, "width": 10, "height": 10}),
            ([(20, 0), (40, 20), (20, 40), (0, 20)], {"x": 0, "y": 0, "width": 40, "height": 40}),
        ]
        for polygon, expected in cases:
            with self.subTest(polygon=polygon):
                self.assertEqual(bounding_box(polygon, 100, 100), expected)

    def test_page_leaves_out_blank_lines_and_runs_that_do_not_match(self) -> None:
        import numpy as np

        image = np.full((60, 200, 3), 255, dtype=np.uint8)
        image[10:30, 10:90] = 0
        lines = [
            Line("Hello world", 0.9, quad(10, 10, 90, 30), [Word("Hello", quad(10, 10, 48, 30)),
                                                             Word("world", quad(52, 10, 90, 30))]),
            Line("   ", 0.9, quad(100, 10, 150, 30)),
            Line("Bye", 1.7, quad(100, 35, 150, 55), [Word("Hi", quad(100, 35, 150, 55))]),
        ]
        page = build_page(image, lines)
        self.assertEqual((page["width"], page["height"]), (200, 60))
        self.assertEqual([l["content"] for l in page["lines"]], ["Hello world", "Bye"])
        first, second = page["lines"]
        self.assertEqual([r["text"] for r in first["runs"]], ["Hello ", "world"])
        self.assertEqual(first["runs"][1]["boundingBox"], {"x": 52, "y": 10, "width": 38, "height": 20})
        self.assertNotIn("runs", second)
        self.assertEqual(second["confidence"], 1.0)


    def test_each_run_has_the_colour_of_its_own_word(self) -> None:
        import numpy as np
        from PIL import Image, ImageDraw

        from tests.sidecar.support import colour_distance, font, hex_to_rgb

        image = Image.new("RGB", (500, 120), (255, 255, 255))
        draw = ImageDraw.Draw(image)
        spans = []
        x = 20
        for word, colour in (("Red", (200, 0, 0)), ("and", (30, 30, 30)), ("Blue", (0, 60, 200))):
            left, top, right, bottom = draw.textbbox((x, 30), word, font=font(40))
            draw.text((x, 30), word, font=font(40), fill=colour)
            spans.append((word, colour, quad(left, top, right, bottom)))
            x = right + 14
        line_polygon = quad(spans[0][2][0][0], 28, spans[-1][2][1][0], 80)
        line = Line("Red and Blue", 0.9, line_polygon, [Word(w, p) for w, _, p in spans])
        (entry,) = build_page(np.asarray(image), [line])["lines"]
        self.assertEqual([r["text"] for r in entry["runs"]], ["Red ", "and ", "Blue"])
        for run, (_, colour, _) in zip(entry["runs"], spans):
            with self.subTest(run=run["text"]):
                self.assertLessEqual(colour_distance(hex_to_rgb(run["color"]), colour), 12, run["color"])


    def test_runs_of_one_ink_share_one_colour_and_a_real_change_stays(self) -> None:
        import numpy as np
        from PIL import Image, ImageDraw

        from tests.sidecar.support import font, hex_to_rgb

        # Soft, small words of one dark ink measure a little apart word by word; the red word
        # between them is another ink.
        image = Image.new("RGB", (900, 60), (255, 255, 255))
        draw = ImageDraw.Draw(image)
        spans, x = [], 10
        for word, colour in (("Total", (35, 55, 59)), ("cost", (35, 55, 59)), ("rose", (35, 55, 59)),
                             ("sharply", (200, 30, 30)), ("again", (35, 55, 59))):
            left, top, right, bottom = draw.textbbox((x, 15), word, font=font(18))
            draw.text((x, 15), word, font=font(18), fill=colour)
            spans.append((word, quad(left, top - 2, right, bottom + 2)))
            x = right + 8
        soft = np.asarray(image.resize((600, 40), Image.BILINEAR).resize((900, 60), Image.BILINEAR))
        line = Line("Total cost rose sharply again", 0.9, quad(8, 12, x, 44), [Word(w, p) for w, p in spans])
        (entry,) = build_page(soft, [line])["lines"]
        colours = [run["color"] for run in entry["runs"]]
        self.assertEqual(len(set(colours[:3])), 1, colours)
        self.assertNotEqual(colours[3], colours[2])
        self.assertGreater(hex_to_rgb(colours[3])[0] - hex_to_rgb(colours[3])[1], 80, colours)

    def test_compatibility_forms_become_plain_latin_only_in_latin_lines(self) -> None:
        import numpy as np

        image = np.full((40, 400, 3), 255, dtype=np.uint8)
        cases = [
            ("full-width ampersand", "R\uff06D budget", ["R\uff06D", "budget"], "R&D budget", ["R&D ", "budget"]),
            ("ligature", "De\ufb01nition", ["De\ufb01nition"], "Definition", ["Definition"]),
            ("full-width letters", "\uff21\uff22\uff23 plan", ["\uff21\uff22\uff23", "plan"], "ABC plan", ["ABC ", "plan"]),
            ("CJK line keeps its forms", "\u4f1a\u8bae\uff08\u4e00\uff09", list("\u4f1a\u8bae\uff08\u4e00\uff09"),
             "\u4f1a\u8bae\uff08\u4e00\uff09", list("\u4f1a\u8bae\uff08\u4e00\uff09")),
            ("plain text unchanged", "Plan & go", ["Plan", "&", "go"], "Plan & go", ["Plan ", "& ", "go"]),
        ]
        for name, content, tokens, want, want_runs in cases:
            with self.subTest(name):
                line = Line(content, 0.9, quad(0, 0, 300, 30),
                            [Word(t, quad(20 * i, 0, 20 * i + 18, 30)) for i, t in enumerate(tokens)])
                (entry,) = build_page(image, [line])["lines"]
                self.assertEqual(entry["content"], want)
                self.assertEqual([r["text"] for r in entry["runs"]], want_runs)


class EngineAdapterTest(unittest.TestCase):
    def test_rapid_words_reach_their_own_line_whatever_the_layout(self) -> None:
        import numpy as np

        boxes = np.array([quad(0, 0, 50, 10), quad(0, 20, 50, 30)], dtype=np.float32)
        ab, cd = ("ab", 0.9, quad(0, 0, 20, 10)), ("cd", 0.9, quad(25, 0, 50, 10))
        ef = ("ef", 0.8, quad(0, 20, 50, 30))
        cases = [
            ("nested per line", ((ab, cd), (ef,)), [["ab", "cd"], ["ef"]]),
            # The package drops the words of a line that has none, shifting the rest.
            ("nested, first line dropped", ((ef,),), [None, ["ef"]]),
            ("one flat list for the page", (ab, cd, ef), [["ab", "cd"], ["ef"]]),
            ("no boxes at all", (("", 1.0, None),), [None, None]),
        ]
        for name, word_results, expected in cases:
            with self.subTest(name):
                output = SimpleNamespace(boxes=boxes, txts=("ab cd", "ef"), scores=(0.9, 0.8),
                                         word_results=word_results)
                lines = rapid_output_to_lines(output)
                self.assertEqual([l.text for l in lines], ["ab cd", "ef"])
                self.assertEqual([None if l.words is None else [w.text for w in l.words] for l in lines],
                                 expected)
        self.assertEqual(lines[1].polygon[2], (50.0, 30.0))

        empty = SimpleNamespace(boxes=None, txts=None, scores=None, word_results=(("", 1.0, None),))
        self.assertEqual(rapid_output_to_lines(empty), [])

    def test_paddle_word_pieces_are_joined_between_blank_tokens(self) -> None:
        res = {
            "rec_texts": ["hello big world"],
            "rec_scores": [0.95],
            "rec_polys": [quad(0, 0, 100, 10)],
            "text_word": [["hel", "lo", " ", "big", " ", "world"]],
            "text_word_region": [[quad(0, 0, 15, 10), quad(15, 0, 30, 10), quad(30, 0, 35, 10),
                                  quad(35, 0, 55, 10), quad(55, 0, 60, 10), quad(60, 0, 100, 10)]],
        }
        (line,) = paddle_result_to_lines(res)
        self.assertEqual([w.text for w in line.words], ["hello", "big", "world"])
        self.assertEqual(line.words[0].polygon, quad(0.0, 0.0, 30.0, 10.0))
        no_words = dict(res)
        del no_words["text_word"]
        self.assertIsNone(paddle_result_to_lines(no_words)[0].words)


class ErasureTest(unittest.TestCase):
    def test_mask_covers_the_boxes_and_a_little_more(self) -> None:
        mask = text_mask(100, 200, [quad(50, 40, 150, 60)])
        self.assertTrue((mask[40:60, 50:150] == 255).all())
        self.assertEqual(mask[38, 100], 255)   # dilated past the box edge...
        self.assertEqual(mask[10, 100], 0)     # ...but only slightly
        self.assertEqual(text_mask(10, 10, []).max(), 0)

    def test_standard_erasure_removes_glyphs_reaching_past_their_box(self) -> None:
        import numpy as np
        from PIL import Image, ImageDraw

        from tests.sidecar.support import font

        image = Image.new("RGB", (600, 160), (235, 240, 250))
        draw = ImageDraw.Draw(image)
        draw.text((30, 40), "Erase me gently", font=font(48), fill=(10, 10, 10))
        left, top, right, bottom = draw.textbbox((30, 40), "Erase me gently", font=font(48))
        rgb = np.asarray(image)
        # An engine box one pixel short of the glyphs on every side.
        polygon = quad(left + 1, top + 1, right - 1, bottom - 1)
        erased = erase_standard(rgb, text_mask(160, 600, [polygon]))
        region = erased[top - 2:bottom + 2, left - 2:right + 2].reshape(-1, 3).astype(int)
        self.assertLessEqual(int(np.abs(region - (235, 240, 250)).max()), 6)
        self.assertTrue((erased[:, 560:] == rgb[:, 560:]).all())

    def test_rules_and_borders_through_a_box_stay(self) -> None:
        import numpy as np
        from PIL import Image, ImageDraw

        from tests.sidecar.support import font

        page = Image.new("RGB", (700, 160), (255, 255, 255))
        draw = ImageDraw.Draw(page)
        draw.rectangle((0, 97, 699, 99), fill=(120, 120, 120))    # a rule under the line
        draw.rectangle((390, 0, 392, 159), fill=(90, 90, 160))     # a card's border in the box
        without_text = np.asarray(page).copy()
        draw.text((30, 50), "Quarterly figures", font=font(40), fill=(20, 20, 20))
        left, top, right, bottom = draw.textbbox((30, 50), "Quarterly figures", font=font(40))
        polygon = quad(left - 2, top - 4, right + 40, bottom + 6)   # reaches over the rule and border
        erased = erase_standard(np.asarray(page), text_mask(160, 700, [polygon]), [polygon])
        off = np.abs(erased.astype(int) - without_text.astype(int)).max(axis=2)
        self.assertEqual(int(off[97:100, :].max()), 0)
        self.assertEqual(int(off[:, 390:393].max()), 0)
        self.assertLessEqual(float((off > 40).mean()), 0.0005)

    def test_precise_erasure_pads_for_the_model_and_changes_only_the_holes(self) -> None:
        import numpy as np

        seen = []

        class StandInLama(LamaEraser):
            def _load(self):
                return "model"

            @staticmethod
            def _infer(model, image, holes):
                seen.append((image.shape, holes.shape, holes.dtype))
                # A model that repaints the whole picture grey: only the
                # holes may take that from it.
                return np.full(image.shape, 77, dtype=np.uint8)

        for height, width in ((37, 50), (64, 64), (1, 9)):
            with self.subTest(size=(height, width)):
                seen.clear()
                rgb = np.random.default_rng(height).integers(0, 255, (height, width, 3), dtype=np.uint8)
                mask = np.zeros((height, width), dtype=np.uint8)
                mask[: max(1, height // 2), : max(1, width // 3)] = 255
                out = StandInLama("unused").erase(rgb, mask)
                (image_shape, holes_shape, holes_dtype), = seen
                self.assertEqual(image_shape[0] % 8, 0)
                self.assertEqual(image_shape[1] % 8, 0)
                self.assertLess(image_shape[0] - height, 8)
                self.assertLess(image_shape[1] - width, 8)
                self.assertEqual(holes_shape, image_shape[:2])
                self.assertEqual(holes_dtype, bool)
                self.assertEqual(out.shape, rgb.shape)
                self.assertTrue((out[mask > 0] == 77).all())
                self.assertTrue((out[mask == 0] == rgb[mask == 0]).all())

    def test_precise_erasure_names_what_is_missing(self) -> None:
        import numpy as np

        rgb = np.zeros((16, 16, 3), dtype=np.uint8)
        mask = np.zeros((16, 16), dtype=np.uint8)
        mask[4:8, 4:8] = 255
        for path, fragment in ((None, "LaMa model was not found"),
                               ("/nonexistent/big-lama.pt", "/nonexistent/big-lama.pt")):
            with self.subTest(path=path):
                with self.assertRaises(ErasureUnavailable) as raised:
                    LamaEraser(path).erase(rgb, mask)
                self.assertIn("Precise erasure is not installed", str(raised.exception))
                self.assertIn(fragment, str(raised.exception))


if __name__ == "__main__":
    unittest.main()
