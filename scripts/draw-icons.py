#!/usr/bin/env python3
"""Draws the front end's four 128x128 RGBA icons into resources/gui/.

usb.png is the resting icon: a white USB trident on a rounded blue tile.
usb_vert1..3.png are the animation frames shown while the window hides to
the tray: the trident slides down the tile step by step, as if plugged in.
Only the standard library is used, so the images can be redrawn anywhere.
"""
import math
import os
import struct
import sys
import zlib

SIZE = 128
SAMPLES = 4  # per axis: 16 samples a pixel for smooth edges


def seg_dist(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def in_round_rect(x, y, x0, y0, x1, y1, r):
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def in_triangle(x, y, a, b, c):
    def side(p, q):
        return (x - q[0]) * (p[1] - q[1]) - (p[0] - q[0]) * (y - q[1])
    d1, d2, d3 = side(a, b), side(b, c), side(c, a)
    neg = d1 < 0 or d2 < 0 or d3 < 0
    pos = d1 > 0 or d2 > 0 or d3 > 0
    return not (neg and pos)


def in_trident(x, y, shift):
    y -= shift
    w = 4.5  # half the stroke width
    if seg_dist(x, y, 64, 30, 64, 92) <= w:                   # stem
        return True
    if in_triangle(x, y, (64, 14), (53, 32), (75, 32)):       # arrow head
        return True
    if math.hypot(x - 64, y - 96) <= 10:                      # base disc
        return True
    if seg_dist(x, y, 64, 78, 40, 62) <= w or seg_dist(x, y, 40, 62, 40, 50) <= w:
        return True                                           # left arm
    if math.hypot(x - 40, y - 46) <= 8:                       # its round end
        return True
    if seg_dist(x, y, 64, 70, 88, 56) <= w or seg_dist(x, y, 88, 56, 88, 46) <= w:
        return True                                           # right arm
    if 81 <= x <= 95 and 34 <= y <= 48:                       # its square end
        return True
    return False


def pixel(x, y, shift):
    tile = trident = 0
    top = None
    for sy in range(SAMPLES):
        for sx in range(SAMPLES):
            fx = x + (sx + 0.5) / SAMPLES
            fy = y + (sy + 0.5) / SAMPLES
            if in_round_rect(fx, fy, 4, 4, 124, 124, 24):
                tile += 1
                if in_trident(fx, fy, shift):
                    trident += 1
    n = SAMPLES * SAMPLES
    if tile == 0:
        return (0, 0, 0, 0)
    # A soft vertical gradient on the tile, white where the trident covers it.
    g = y / SIZE
    base = (int(30 + 20 * g), int(110 - 30 * g), int(200 - 40 * g))
    f = trident / tile
    rgb = tuple(int(round(c * (1 - f) + 255 * f)) for c in base)
    return rgb + (int(round(255 * tile / n)),)


def png(rows):
    raw = b"".join(b"\0" + bytes(v for p in row for v in p) for row in rows)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)  # 8-bit RGBA, not interlaced
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "resources", "gui")
    frames = {"usb.png": 0, "usb_vert1.png": 5, "usb_vert2.png": 10, "usb_vert3.png": 15}
    for name, shift in frames.items():
        rows = [[pixel(x, y, shift) for x in range(SIZE)] for y in range(SIZE)]
        with open(os.path.join(out, name), "wb") as f:
            f.write(png(rows))


if __name__ == "__main__":
    main()
