#!/usr/bin/env python3
"""Draws the small arrows of the spin boxes and drop-down lists and writes them as RGBA PNGs.

Run from the repository root:
    python3 tools/make_arrows.py src/resources/theme
Each arrow is a filled triangle 9 x 5 pixels (and 18 x 10 for @2x screens) in the theme's grey for
text on buttons (#444444), and in its grey for disabled text (#999999) for an arrow that cannot act.
"""
import os
import struct
import sys
import zlib

from make_icon import coverage  # the same supersampling as the icon

WIDTH, HEIGHT = 9, 5
COLOURS = {"": (0x44, 0x44, 0x44), "-disabled": (0x99, 0x99, 0x99)}
SCALES = {"": 1, "@2x": 2}


def triangle(width, height, pointing_up):
    """The arrow's shape: the apex at the middle of the top (or bottom) edge, the base along the other."""

    def inside(px, py):
        depth = py if pointing_up else height - py  # distance from the apex
        half = (width / 2) * depth / height
        return abs(px - width / 2) <= half

    return inside


def png(width, height, rgba_rows):
    def chunk(kind, payload):
        return struct.pack(">I", len(payload)) + kind + payload + struct.pack(">I", zlib.crc32(kind + payload))

    raw = b"".join(b"\x00" + bytes(row) for row in rgba_rows)
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def arrow(pointing_up, colour, scale):
    width, height = WIDTH * scale, HEIGHT * scale
    inside = triangle(width, height, pointing_up)
    rows = []
    for y in range(height):
        row = []
        for x in range(width):
            alpha = round(255 * coverage(inside, x, y))
            row.extend((*colour, alpha) if alpha else (0, 0, 0, 0))
        rows.append(row)
    return png(width, height, rows)


def main(folder):
    os.makedirs(folder, exist_ok=True)
    for direction, pointing_up in (("up", True), ("down", False)):
        for state, colour in COLOURS.items():
            for suffix, scale in SCALES.items():
                name = f"arrow-{direction}{state}{suffix}.png"
                with open(os.path.join(folder, name), "wb") as out:
                    out.write(arrow(pointing_up, colour, scale))


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "src/resources/theme")
