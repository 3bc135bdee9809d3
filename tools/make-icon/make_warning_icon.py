#!/usr/bin/env python3
"""Draws the warning icon of the error screens and writes it as a PNG.

    make_warning_icon.py OUTPUT.png

A yellow triangle with rounded corners and a dark border, and a black
exclamation mark, on a transparent background: 56 x 55 pixels, 8-bit RGBA.
Only the standard library is used, and the output is the same byte for byte
on every run, so the committed ui/images/warning.png can be checked against
this script.
"""

import math
import struct
import sys
import zlib

WIDTH, HEIGHT = 56, 55
SAMPLES = 8  # per axis and pixel: edges are anti-aliased by coverage

# The shape is an inner triangle grown by a radius, which rounds its corners.
APEX = (28.0, 6.5)
BASE_LEFT = (5.0, 48.5)
BASE_RIGHT = (51.0, 48.5)
OUTER_RADIUS = 4.5
BORDER = 2.5

FILL = (255, 204, 0)
EDGE = (51, 38, 0)
MARK = (0, 0, 0)

BAR_TOP, BAR_BOTTOM, BAR_HALF_WIDTH = 19.0, 35.0, 2.6
DOT_CENTRE, DOT_RADIUS = (28.0, 42.0), 2.9


def segment_distance(p, a, b):
    ax, ay = a
    bx, by = b
    px, py = p
    dx, dy = bx - ax, by - ay
    t = ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)
    t = max(0.0, min(1.0, t))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def inside_triangle(p):
    def side(a, b):
        return (b[0] - a[0]) * (p[1] - a[1]) - (b[1] - a[1]) * (p[0] - a[0])

    s1 = side(APEX, BASE_RIGHT)
    s2 = side(BASE_RIGHT, BASE_LEFT)
    s3 = side(BASE_LEFT, APEX)
    return (s1 >= 0 and s2 >= 0 and s3 >= 0) or (s1 <= 0 and s2 <= 0 and s3 <= 0)


def triangle_distance(p):
    if inside_triangle(p):
        return 0.0
    return min(segment_distance(p, APEX, BASE_RIGHT),
               segment_distance(p, BASE_RIGHT, BASE_LEFT),
               segment_distance(p, BASE_LEFT, APEX))


def colour_at(p):
    """The colour of one sample point, or None outside the icon."""
    d = triangle_distance(p)
    if d > OUTER_RADIUS:
        return None
    if d > OUTER_RADIUS - BORDER:
        return EDGE
    x, y = p
    if segment_distance(p, (28.0, BAR_TOP), (28.0, BAR_BOTTOM)) <= BAR_HALF_WIDTH:
        # A bar that narrows towards the bottom reads as an exclamation mark.
        taper = 1.0 - 0.35 * max(0.0, min(1.0, (y - BAR_TOP) / (BAR_BOTTOM - BAR_TOP)))
        if abs(x - 28.0) <= BAR_HALF_WIDTH * taper or y < BAR_TOP:
            return MARK
    if math.hypot(x - DOT_CENTRE[0], y - DOT_CENTRE[1]) <= DOT_RADIUS:
        return MARK
    return FILL


def render():
    rows = []
    for py in range(HEIGHT):
        row = bytearray()
        for px in range(WIDTH):
            r = g = b = covered = 0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    c = colour_at((px + (sx + 0.5) / SAMPLES, py + (sy + 0.5) / SAMPLES))
                    if c is not None:
                        r += c[0]
                        g += c[1]
                        b += c[2]
                        covered += 1
            if covered == 0:
                row += bytes((0, 0, 0, 0))
            else:
                # PNG alpha is straight, so the colour is the mean over the
                # covered samples only.
                row += bytes((round(r / covered), round(g / covered), round(b / covered),
                              round(255 * covered / (SAMPLES * SAMPLES))))
        rows.append(bytes(row))
    return rows


def chunk(kind, payload):
    body = kind + payload
    return struct.pack(">I", len(payload)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def png(rows):
    header = struct.pack(">IIBBBBB", WIDTH, HEIGHT, 8, 6, 0, 0, 0)  # 8-bit RGBA
    raw = b"".join(b"\x00" + row for row in rows)  # filter type 0 on every row
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_warning_icon.py OUTPUT.png")
    with open(sys.argv[1], "wb") as f:
        f.write(png(render()))


if __name__ == "__main__":
    main()
