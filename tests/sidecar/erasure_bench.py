"""Prints the erasure figures of every measurement page, before (whole-box inpainting) and after
(the standard erasure as it is now), and the time per page as a ratio of the two: medians of
interleaved repeats in the same run. Writes the pages and erased backgrounds with --out."""

from __future__ import annotations

import argparse
import statistics
import time
from pathlib import Path

from tests.sidecar import erasure_pages

ERASURES = {"before": erasure_pages.erase_as_before, "after": erasure_pages.erase_as_now}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--out", type=Path, help="folder for the pages and their erased backgrounds")
    args = parser.parse_args()

    engine = erasure_pages.make_engine()
    print(f"engine: {erasure_pages.engine_name()}")
    header = (f"{'page':12s} {'found':>5s} | {'residual':>17s} | {'box error':>13s} | {'off >40':>15s} "
              f"| {'outside':>15s} | {'colours':>7s} | time after/before")
    print(header)
    print("-" * len(header))
    totals = {label: {"residual": 0.0, "box_error": 0.0, "box_off": 0.0, "outside_changed": 0.0}
              for label in ERASURES}
    colours = []
    ratios = []
    for name, make in erasure_pages.PAGES.items():
        page = make()
        lines = erasure_pages.recognise(engine, page)
        results = {label: erase(page.with_text, lines) for label, erase in ERASURES.items()}
        figures = {label: erasure_pages.figures(page, lines, out) for label, out in results.items()}
        times = {label: [] for label in ERASURES}
        for _ in range(args.repeats):
            for label, erase in ERASURES.items():
                started = time.perf_counter()
                erase(page.with_text, lines)
                times[label].append(time.perf_counter() - started)
        ratio = statistics.median(times["after"]) / statistics.median(times["before"])
        ratios.append(ratio)
        for label in ERASURES:
            for key in totals[label]:
                totals[label][key] += figures[label][key] / len(erasure_pages.PAGES)
        b, a = figures["before"], figures["after"]
        found = len(erasure_pages.found_boxes(page, lines))
        page_colours = erasure_pages.colour_figures(page, erasure_pages.answer(page, lines))
        colours += page_colours
        right = sum(c["within"] for c in page_colours)
        print(f"{name:12s} {found:>2d}/{len(page.text_boxes):<2d} | {b['residual']:7.4f} -> {a['residual']:7.4f} "
              f"| {b['box_error']:5.2f} -> {a['box_error']:5.2f} "
              f"| {b['box_off']:.4f} -> {a['box_off']:.4f} "
              f"| {b['outside_changed']:.4f} -> {a['outside_changed']:.4f} | {right:>3d}/{len(page_colours):<3d} | {ratio:.2f}")
        for c in page_colours:
            if not c["within"]:
                print(f"    colour off by {c['worst']}: {c['truth']} read as {', '.join(c['got'])}")
        if args.out:
            from PIL import Image

            args.out.mkdir(parents=True, exist_ok=True)
            Image.fromarray(page.with_text).save(args.out / f"{name}-page.png")
            for label, out in results.items():
                Image.fromarray(out).save(args.out / f"{name}-{label}.png")
    b, a = totals["before"], totals["after"]
    print("-" * len(header))
    right = sum(c["within"] for c in colours)
    titles = [c for c in colours if c["on_bar"]]
    print(f"{'mean':12s} {'':5s} | {b['residual']:7.4f} -> {a['residual']:7.4f} "
          f"| {b['box_error']:5.2f} -> {a['box_error']:5.2f} "
          f"| {b['box_off']:.4f} -> {a['box_off']:.4f} "
          f"| {b['outside_changed']:.4f} -> {a['outside_changed']:.4f} | {right:>3d}/{len(colours):<3d} "
          f"| {statistics.median(ratios):.2f} (median)")
    print(f"text colours within {erasure_pages.COLOUR_LEVEL}/255: {right} of {len(colours)} lines, "
          f"{sum(c['within'] for c in titles)} of {len(titles)} titles on bars")


if __name__ == "__main__":
    main()
