#!/usr/bin/env python3
"""Draws the application icon and writes it as a multi-size Windows .ico (32-bit BMP entries).

Run from the repository root:
    python3 tools/make_icon.py src/resources/icons/app.ico packaging/kestrava-host.png
The artwork: a rounded green tile with a white kestrel-wing chevron and a red status dot.
"""
import math
import struct
import sys

SIZES = (16, 24, 32, 48, 64, 128)
GREEN = (0x2E, 0x8B, 0x4E)
DARK_GREEN = (0x24, 0x6B, 0x3C)
WHITE = (0xFF, 0xFF, 0xFF)
RED = (0xCC, 0x44, 0x44)


def coverage(inside, x, y, samples=4):
    """Fraction of the pixel at (x, y) that `inside` covers, by supersampling."""
    hits = 0
    for sy in range(samples):
        for sx in range(samples):
            if inside(x + (sx + 0.5) / samples, y + (sy + 0.5) / samples):
                hits += 1
    return hits / (samples * samples)


def rounded_square(size):
    radius = size * 0.22

    def inside(px, py):
        cx = min(max(px, radius), size - radius)
        cy = min(max(py, radius), size - radius)
        return (px - cx) ** 2 + (py - cy) ** 2 <= radius ** 2

    return inside


def chevron(size):
    # Two wing strokes meeting at a point: a stylised bird in flight.
    thickness = size * 0.11
    points = [(0.18, 0.40), (0.50, 0.68), (0.82, 0.40)]
    segments = [(points[0], points[1]), (points[1], points[2])]

    def near(px, py, a, b):
        ax, ay = a[0] * size, a[1] * size
        bx, by = b[0] * size, b[1] * size
        dx, dy = bx - ax, by - ay
        t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
        return math.hypot(px - (ax + t * dx), py - (ay + t * dy)) <= thickness / 2

    return lambda px, py: any(near(px, py, a, b) for a, b in segments)


def dot(size):
    cx, cy, r = size * 0.76, size * 0.24, size * 0.10
    return lambda px, py: (px - cx) ** 2 + (py - cy) ** 2 <= r * r


def blend(under, over, alpha):
    return tuple(round(u * (1 - alpha) + o * alpha) for u, o in zip(under, over))


def render(size):
    tile, wing, status = rounded_square(size), chevron(size), dot(size)
    rows = []
    for y in range(size):
        row = []
        for x in range(size):
            tile_alpha = coverage(tile, x, y)
            shade = blend(GREEN, DARK_GREEN, y / max(size - 1, 1))
            color = blend(shade, WHITE, coverage(wing, x, y))
            if size >= 24:
                color = blend(color, RED, coverage(status, x, y))
            row.append((*color, round(tile_alpha * 255)))
        rows.append(row)
    return rows


def bmp_entry(size, pixels):
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    xor = bytearray()
    for row in reversed(pixels):  # bottom-up
        for r, g, b, a in row:
            xor += bytes((b, g, r, a))
    mask_stride = ((size + 31) // 32) * 4
    and_mask = bytearray()
    for row in reversed(pixels):
        bits = bytearray(mask_stride)
        for x, (_, _, _, a) in enumerate(row):
            if a == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        and_mask += bits
    return header + bytes(xor) + bytes(and_mask)


def write_ico(path):
    entries = [(size, bmp_entry(size, render(size))) for size in SIZES]
    offset = 6 + 16 * len(entries)
    directory = bytearray(struct.pack("<HHH", 0, 1, len(entries)))
    for size, data in entries:
        dim = 0 if size >= 256 else size
        directory += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    with open(path, "wb") as out:
        out.write(bytes(directory))
        for _, data in entries:
            out.write(data)


def write_png(path, size=256):
    """The same artwork as a PNG (RGBA, 8 bits), for desktop menus."""
    import zlib

    rows = b"".join(b"\x00" + bytes(channel for pixel in row for channel in pixel) for row in render(size))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows, 9)) +
                  chunk(b"IEND", b""))


if __name__ == "__main__":
    write_ico(sys.argv[1] if len(sys.argv) > 1 else "src/resources/icons/app.ico")
    write_png(sys.argv[2] if len(sys.argv) > 2 else "packaging/kestrava-host.png")
