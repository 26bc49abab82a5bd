#!/usr/bin/env python3
"""Draws the launcher's icon files for the desktop's icon theme: 32x32.png,
128x128.png and 128x128@2x.png (256 by 256 pixels) beside this script.

The picture is the window's own icon (manifest/icon.cpp): a lighter diamond
with a pale centre on a dark tile. The 32 by 32 file is that icon pixel for
pixel; the larger ones are drawn at their size, each pixel the average of a
4 by 4 grid of samples, so that the edges stay smooth. Run it again after
changing the picture in either place, and commit the files it writes.
"""
import struct
import zlib
from pathlib import Path

BACKGROUND = (22, 28, 44)
DIAMOND = (88, 112, 230)
CENTRE = (236, 240, 255)


def colour_at(x, y, side):
    """The colour at (x, y), in pixels of a `side`-wide square; the offsets
    from the centre are scaled to the 32-pixel icon's doubled units."""
    dx = abs(2 * x - side) * 32 / side
    dy = abs(2 * y - side) * 32 / side
    if dx + dy <= 15:
        return CENTRE
    if dx + dy <= 31:
        return DIAMOND
    return BACKGROUND


def pixels(side):
    rows = []
    # At 32 pixels the one sample at each pixel's centre reproduces the window
    # icon's integer rule exactly.
    grid = 1 if side == 32 else 4
    for y in range(side):
        row = bytearray()
        for x in range(side):
            total = [0, 0, 0]
            for sy in range(grid):
                for sx in range(grid):
                    colour = colour_at(x + (sx + 0.5) / grid, y + (sy + 0.5) / grid, side)
                    for i in range(3):
                        total[i] += colour[i]
            row += bytes(round(t / grid / grid) for t in total) + b"\xff"
        rows.append(bytes(row))
    return rows


def png(side):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", side, side, 8, 6, 0, 0, 0)  # 8-bit RGBA
    raw = b"".join(b"\x00" + row for row in pixels(side))
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def main():
    here = Path(__file__).resolve().parent
    for name, side in (("32x32.png", 32), ("128x128.png", 128), ("128x128@2x.png", 256)):
        (here / name).write_bytes(png(side))


if __name__ == "__main__":
    main()
