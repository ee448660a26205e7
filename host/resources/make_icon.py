#!/usr/bin/env python3
"""Draws the application icon and writes app_icon.ico beside this script.

The icon holds one 48 x 48 image, 32 bits per pixel, stored as PNG: a rounded teal square with a
white "K". Only the standard library is used and the output is the same on every run, so the
committed .ico can be checked against a fresh one.

    python3 host/resources/make_icon.py
"""

import math
import os
import struct
import zlib

SIZE = 48
SUPERSAMPLE = 4  # samples per pixel along each axis, for smooth edges

TEAL = (0x0F, 0x8B, 0x8D)
WHITE = (0xFF, 0xFF, 0xFF)

CORNER_RADIUS = 10.0
STROKE_HALF_WIDTH = 3.2
# The letter as three strokes, in pixel coordinates: the stem and the two arms meeting at its middle.
K_STROKES = (
    ((17.0, 12.0), (17.0, 36.0)),
    ((18.0, 25.0), (32.0, 12.0)),
    ((21.5, 22.5), (32.5, 36.0)),
)


def inside_rounded_square(x, y):
    """Whether the point lies in the square of side SIZE with rounded corners."""
    if not (0.0 <= x <= SIZE and 0.0 <= y <= SIZE):
        return False
    cx = min(max(x, CORNER_RADIUS), SIZE - CORNER_RADIUS)
    cy = min(max(y, CORNER_RADIUS), SIZE - CORNER_RADIUS)
    return (x - cx) ** 2 + (y - cy) ** 2 <= CORNER_RADIUS ** 2


def distance_to_segment(x, y, segment):
    (ax, ay), (bx, by) = segment
    dx, dy = bx - ax, by - ay
    t = ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)
    t = min(max(t, 0.0), 1.0)
    return math.hypot(x - (ax + t * dx), y - (ay + t * dy))


def on_letter(x, y):
    return any(distance_to_segment(x, y, s) <= STROKE_HALF_WIDTH for s in K_STROKES)


def pixel(px, py):
    """RGBA of one pixel: the share of its samples in the square gives alpha, in the letter white."""
    in_square = 0
    in_letter = 0
    for sy in range(SUPERSAMPLE):
        for sx in range(SUPERSAMPLE):
            x = px + (sx + 0.5) / SUPERSAMPLE
            y = py + (sy + 0.5) / SUPERSAMPLE
            if inside_rounded_square(x, y):
                in_square += 1
                if on_letter(x, y):
                    in_letter += 1
    if in_square == 0:
        return (0, 0, 0, 0)
    white_share = in_letter / in_square
    rgb = tuple(round(t + (w - t) * white_share) for t, w in zip(TEAL, WHITE))
    alpha = round(255 * in_square / SUPERSAMPLE ** 2)
    return rgb + (alpha,)


def png(width, height, rows):
    """A non-interlaced 8-bit RGBA PNG of the given rows of (r, g, b, a) tuples."""

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + bytes(c for p in row for c in p) for row in rows)  # filter 0 per row
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)  # depth 8, colour type RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) +
            chunk(b"IEND", b""))


def ico(width, height, image):
    """An icon file with one image stored as PNG."""
    directory = struct.pack("<HHH", 0, 1, 1)  # reserved, type icon, one image
    entry_size = 16
    entry = struct.pack("<BBBBHHII", width % 256, height % 256, 0, 0, 1, 32, len(image),
                        len(directory) + entry_size)
    return directory + entry + image


def main():
    rows = [[pixel(x, y) for x in range(SIZE)] for y in range(SIZE)]
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "app_icon.ico")
    with open(path, "wb") as out:
        out.write(ico(SIZE, SIZE, png(SIZE, SIZE, rows)))


if __name__ == "__main__":
    main()
