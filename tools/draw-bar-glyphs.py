#!/usr/bin/env python3
"""Draws the bar notebook's four expand/collapse glyphs as 21 x 21 RGBA PNGs.

A round white button with a grey-blue rim carrying a double chevron: pointing
down on the collapsed glyphs (a click opens the catalog), up on the expanded
ones; dark blue at rest, light blue under the mouse. Only the standard library
is used, so the pictures can be drawn again anywhere:

    tools/draw-bar-glyphs.py resources/pictures
"""
import math
import struct
import sys
import zlib
from pathlib import Path

SIZE = 21
SUPERSAMPLE = 8
RIM = (176, 183, 214)
FILL = (255, 255, 255)
DARK = (0, 60, 165)
LIGHT = (66, 142, 255)

CENTRE = (SIZE - 1) / 2.0
RADIUS = 9.8
RIM_WIDTH = 1.3
STROKE = 1.7  # chevron line width
HALF_SPAN = 4.0  # half the chevron's width
DEPTH = 3.0  # how far a chevron's point stands out
GAP = 4.0  # distance between the two chevrons


def segment_distance(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def chevron_segments(down):
    # Two stacked chevrons around the centre; "down" points them downwards.
    segments = []
    sign = 1.0 if down else -1.0
    for offset in (-GAP / 2.0, GAP / 2.0):
        tip_y = CENTRE + offset + sign * DEPTH / 2.0
        arm_y = CENTRE + offset - sign * DEPTH / 2.0
        segments.append((CENTRE - HALF_SPAN, arm_y, CENTRE, tip_y))
        segments.append((CENTRE, tip_y, CENTRE + HALF_SPAN, arm_y))
    return segments


def pixel(x, y, segments, ink):
    # Area-weighted colour of one pixel from SUPERSAMPLE^2 samples.
    r = g = b = a = 0.0
    n = SUPERSAMPLE * SUPERSAMPLE
    for sy in range(SUPERSAMPLE):
        for sx in range(SUPERSAMPLE):
            px = x + (sx + 0.5) / SUPERSAMPLE
            py = y + (sy + 0.5) / SUPERSAMPLE
            d = math.hypot(px - CENTRE - 0.5, py - CENTRE - 0.5)
            if d > RADIUS:
                continue
            if d > RADIUS - RIM_WIDTH:
                colour = RIM
            elif any(segment_distance(px - 0.5, py - 0.5, *s) <= STROKE / 2.0 for s in segments):
                colour = ink
            else:
                colour = FILL
            r += colour[0]
            g += colour[1]
            b += colour[2]
            a += 1.0
    if a == 0.0:
        return (0, 0, 0, 0)
    return (round(r / a), round(g / a), round(b / a), round(255 * a / n))


def png(width, height, rgba_rows):
    def chunk(tag, data):
        body = tag + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = b"".join(b"\0" + bytes(v for p in row for v in p) for row in rgba_rows)
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) +
            chunk(b"IEND", b""))


def glyph(down, ink):
    segments = chevron_segments(down)
    return png(SIZE, SIZE, [[pixel(x, y, segments, ink) for x in range(SIZE)] for y in range(SIZE)])


def main():
    out = Path(sys.argv[1] if len(sys.argv) > 1 else ".")
    out.mkdir(parents=True, exist_ok=True)
    pictures = {
        "bar_glyph_collapsed.png": glyph(True, DARK),
        "bar_glyph_collapsed_hover.png": glyph(True, LIGHT),
        "bar_glyph_expanded.png": glyph(False, DARK),
        "bar_glyph_expanded_hover.png": glyph(False, LIGHT),
    }
    for name, data in pictures.items():
        (out / name).write_bytes(data)


if __name__ == "__main__":
    main()
