#!/usr/bin/env python3
"""Draws DorvelPatcher's icon (Icon.png beside this script): an amber rounded
square with a dark arrow pointing down into a tray, the picture of "bring the
update in". Run it again only to change the picture; the PNG is committed.

Standard library only: each pixel is the coverage of 4 x 4 sub-samples, so
the edges are smooth without an imaging library.
"""

import pathlib
import struct
import zlib

SIZE = 256
SUB = 4

AMBER = (0xE9, 0xA2, 0x3B)
DARK = (0x1E, 0x1E, 0x1E)


def in_rounded_square(x, y):
    margin, radius = 8.0, 44.0
    lo, hi = margin, SIZE - margin
    if not (lo <= x <= hi and lo <= y <= hi):
        return False
    cx = min(max(x, lo + radius), hi - radius)
    cy = min(max(y, lo + radius), hi - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


def in_arrow(x, y):
    shaft = 108.0 <= x <= 148.0 and 48.0 <= y <= 130.0
    # Head: a triangle from (68, 122) and (188, 122) down to its tip (128, 180).
    head = 122.0 <= y <= 180.0 and abs(x - 128.0) <= (180.0 - y) * (60.0 / 58.0)
    return shaft or head


def in_tray(x, y):
    floor = 60.0 <= x <= 196.0 and 192.0 <= y <= 212.0
    walls = (60.0 <= x <= 80.0 or 176.0 <= x <= 196.0) and 160.0 <= y <= 212.0
    return floor or walls


def pixel(px, py):
    square = dark = 0
    for sy in range(SUB):
        for sx in range(SUB):
            x = px + (sx + 0.5) / SUB
            y = py + (sy + 0.5) / SUB
            if in_rounded_square(x, y):
                square += 1
                if in_arrow(x, y) or in_tray(x, y):
                    dark += 1
    if square == 0:
        return (0, 0, 0, 0)
    mix = dark / square
    rgb = tuple(round(a * (1 - mix) + d * mix) for a, d in zip(AMBER, DARK))
    return rgb + (round(255 * square / (SUB * SUB)),)


def png(width, height, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    raw = b"".join(b"\x00" + bytes(v for p in row for v in p) for row in rows)
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    rows = [[pixel(x, y) for x in range(SIZE)] for y in range(SIZE)]
    target = pathlib.Path(__file__).with_name("Icon.png")
    target.write_bytes(png(SIZE, SIZE, rows))
    print(f"wrote {target}")


if __name__ == "__main__":
    main()
