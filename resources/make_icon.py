#!/usr/bin/env python3
"""Draws the window icon, a chip with a download arrow, and writes it as favicon.ico
(the window's icon) and as hicolor/NxN/apps/tamrixisp.png at each drawn size (the
desktop entry's and the software centre's icon, installed into the hicolor theme).

Run from anywhere: python3 resources/make_icon.py. Uses only the standard library, so the
icon is the same on every machine; the result is committed next to this source.
"""
import os
import struct
import zlib

BODY = (0x1F, 0x4E, 0x5F)    # chip package
PIN = (0xC8, 0xCF, 0xD4)     # leads
ARROW = (0xF2, 0xA5, 0x1A)   # the firmware going in
SIZES = (16, 24, 32, 48, 64, 128)
SUPERSAMPLE = 4


def inside_rounded_rect(x, y, x0, y0, x1, y1, r):
    if not (x0 <= x <= x1 and y0 <= y <= y1):
        return False
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def inside_arrow(x, y):
    shaft = 0.44 <= x <= 0.56 and 0.24 <= y <= 0.52
    head = 0.52 <= y <= 0.74 and abs(x - 0.5) <= (0.74 - y) * 0.95
    return shaft or head


def inside_pin(x, y):
    rows = [0.27 + i * 0.155 for i in range(4)]
    on_side = 0.04 <= x <= 0.16 or 0.84 <= x <= 0.96
    on_top = 0.04 <= y <= 0.16 or 0.84 <= y <= 0.96
    across = any(abs(y - r) <= 0.035 for r in rows)
    along = any(abs(x - r) <= 0.035 for r in rows)
    return (on_side and across) or (on_top and along)


def colour_at(x, y):
    """The colour at a point of the unit square, or None where the icon is transparent."""
    if inside_rounded_rect(x, y, 0.15, 0.15, 0.85, 0.85, 0.08):
        return ARROW if inside_arrow(x, y) else BODY
    if inside_pin(x, y):
        return PIN
    return None


def render(size):
    """Rows of (r, g, b, a), top row first, anti-aliased by supersampling."""
    rows = []
    n = SUPERSAMPLE
    for py in range(size):
        row = []
        for px in range(size):
            acc = [0, 0, 0, 0]
            for sy in range(n):
                for sx in range(n):
                    c = colour_at((px + (sx + 0.5) / n) / size, (py + (sy + 0.5) / n) / size)
                    if c:
                        acc[0] += c[0]; acc[1] += c[1]; acc[2] += c[2]; acc[3] += 1
            covered = acc[3]
            if covered:
                row.append((acc[0] // covered, acc[1] // covered, acc[2] // covered, 255 * covered // (n * n)))
            else:
                row.append((0, 0, 0, 0))
        rows.append(row)
    return rows


def dib(size):
    """One icon image: a 32-bit bottom-up bitmap with its (empty) transparency mask."""
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = b"".join(bytes((b, g, r, a)) for row in reversed(render(size)) for (r, g, b, a) in row)
    mask_row = ((size + 31) // 32) * 4
    return header + pixels + bytes(mask_row * size)


def ico(sizes):
    images = [dib(s) for s in sizes]
    offset = 6 + 16 * len(sizes)
    entries = b""
    for s, image in zip(sizes, images):
        entries += struct.pack("<BBBBHHII", s % 256, s % 256, 0, 0, 1, 32, len(image), offset)
        offset += len(image)
    return struct.pack("<HHH", 0, 1, len(sizes)) + entries + b"".join(images)


def png(size):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    raw = b"".join(b"\0" + bytes(v for pixel in row for v in pixel) for row in render(size))
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


if __name__ == "__main__":
    here = os.path.dirname(os.path.abspath(__file__))
    with open(os.path.join(here, "favicon.ico"), "wb") as out:
        out.write(ico(SIZES))
    for size in SIZES:
        folder = os.path.join(here, "hicolor", f"{size}x{size}", "apps")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "tamrixisp.png"), "wb") as out:
            out.write(png(size))
