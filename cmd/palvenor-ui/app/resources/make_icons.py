#!/usr/bin/env python3
"""Draws the tray icons (the logo: a disc holding three linked nodes).

Run it after changing the drawing; the PNG files it writes beside itself are
committed, so the build needs no image tools. Pure Python (zlib only).
"""
import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
SAMPLES = 4  # per axis, for the edges' antialiasing

COLOUR = (0x1F, 0x8A, 0x70)
GREY = (0x8C, 0x8C, 0x8C)
WHITE = (0xFF, 0xFF, 0xFF)


def nodes(cx, cy, r):
    # Three nodes on a circle, one at the top.
    return [(cx + r * math.cos(a), cy + r * math.sin(a))
            for a in (-math.pi / 2, math.pi / 6, 5 * math.pi / 6)]


def seg_dist(px, py, a, b):
    ax, ay = a
    bx, by = b
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def draw(size, margin, disc):
    """RGBA rows for a size x size icon with the logo inside margin."""
    c = size / 2.0
    radius = size / 2.0 - margin
    pts = nodes(c, c, radius * 0.52)
    node_r = radius * 0.17
    line_w = radius * 0.075
    rows = []
    for y in range(size):
        row = bytearray()
        for x in range(size):
            disc_cov = 0
            mark_cov = 0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    px = x + (sx + 0.5) / SAMPLES
                    py = y + (sy + 0.5) / SAMPLES
                    if math.hypot(px - c, py - c) > radius:
                        continue
                    disc_cov += 1
                    if any(math.hypot(px - nx, py - ny) <= node_r for nx, ny in pts) or any(
                            seg_dist(px, py, pts[i], pts[(i + 1) % 3]) <= line_w for i in range(3)):
                        mark_cov += 1
            n = SAMPLES * SAMPLES
            if disc_cov == 0:
                row += bytes(4)
                continue
            m = mark_cov / disc_cov
            rgb = [round(disc[i] * (1 - m) + WHITE[i] * m) for i in range(3)]
            row += bytes(rgb + [round(255 * disc_cov / n)])
        rows.append(bytes(row))
    return rows


def png(size, rows):
    raw = b"".join(b"\x00" + r for r in rows)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) +
            chunk(b"IEND", b""))


def main():
    for name, size, margin, disc in (("palvenor-margin-256.png", 256, 24, COLOUR),
                                     ("palvenor-margin-offline-256.png", 256, 24, GREY),
                                     ("palvenor-22.png", 22, 1, COLOUR)):
        with open(os.path.join(HERE, name), "wb") as f:
            f.write(png(size, draw(size, margin, disc)))


if __name__ == "__main__":
    main()
