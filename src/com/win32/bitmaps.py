#!/usr/bin/env python3
"""Writes the module's pictures as Windows resource files, from the pixel art the library itself
draws with (src/com/resources_bitmaps.cpp), so both platforms show the same pixels:

  bitmap1.bmp    the toolbox image (16 x 15, 16 colours)
  bitmap202.bmp  the design-time picture (127 x 33, 16 colours)
  quenlo.ico     the module's icon: the toolbox image on silver, 32 x 32 (each pixel doubled)
                 and 16 x 16

Standard library only; the output depends on the art alone.

Usage: bitmaps.py resources_bitmaps.cpp OUTPUT_DIR
"""

import os
import re
import struct
import sys

SILVER = 7  # the palette index the icon's background takes, as ModuleIcon() does


def read_art(text, path):
    palette_text = re.search(r"kPalette16\s*=\s*\{(.*?)\};", text, re.S)
    if not palette_text:
        raise ValueError(f"{path}: no kPalette16 table")
    palette = [tuple(int(v) for v in m) for m in
               re.findall(r"RGB\((\d+),\s*(\d+),\s*(\d+)\)", palette_text.group(1))]
    if len(palette) != 16:
        raise ValueError(f"{path}: kPalette16 has {len(palette)} colours, not 16")
    art = {}
    for name in ("kBitmap1", "kBitmap202"):
        body = re.search(name + r"\[\]\s*=\s*\{(.*?)\};", text, re.S)
        if not body:
            raise ValueError(f"{path}: no {name} table")
        rows = re.findall(r'"([0-9A-F]+)"', body.group(1))
        if not rows or any(len(r) != len(rows[0]) for r in rows):
            raise ValueError(f"{path}: the rows of {name} differ in length")
        art[name] = [[int(c, 16) for c in r] for r in rows]
    return palette, art


def dib(pixels, palette, mask_rows=0):
    """A 4-bit device-independent bitmap: header, palette, rows bottom-up padded to 4 bytes;
    for an icon (mask_rows) the height counts the AND mask too, which follows (all opaque)."""
    height, width = len(pixels), len(pixels[0])
    rows = []
    for row in reversed(pixels):
        packed = bytearray()
        for x in range(0, width, 2):
            low = row[x + 1] if x + 1 < width else 0
            packed.append(row[x] << 4 | low)
        packed.extend(b"\0" * (-len(packed) % 4))
        rows.append(bytes(packed))
    bits = b"".join(rows)
    if mask_rows:
        stride = ((width + 31) // 32) * 4
        bits += b"\0" * (stride * height)
    header = struct.pack("<IiiHHIIiiII", 40, width, height * (2 if mask_rows else 1), 1, 4, 0,
                         len(bits), 0, 0, 16, 0)
    colours = b"".join(struct.pack("<BBBB", b, g, r, 0) for r, g, b in palette)
    return header + colours + bits


def bmp_file(pixels, palette):
    body = dib(pixels, palette)
    offset = 14 + 40 + 16 * 4
    return struct.pack("<2sIHHI", b"BM", 14 + len(body), 0, 0, offset) + body


def icon_image(art, size, scale):
    image = [[SILVER] * size for _ in range(size)]
    top = (size - len(art) * scale) // 2
    left = (size - len(art[0]) * scale) // 2
    for y in range(len(art) * scale):
        for x in range(len(art[0]) * scale):
            image[top + y][left + x] = art[y // scale][x // scale]
    return image


def ico_file(images, palette):
    bodies = [dib(image, palette, mask_rows=1) for image in images]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for image, body in zip(images, bodies):
        size = len(image)
        out += struct.pack("<BBBBHHII", size, size, 16, 0, 1, 4, len(body), offset)
        offset += len(body)
    return out + b"".join(bodies)


def write_if_changed(path, data):
    try:
        with open(path, "rb") as f:
            if f.read() == data:
                return
    except FileNotFoundError:
        pass
    with open(path, "wb") as f:
        f.write(data)


def main(argv):
    if len(argv) != 3:
        sys.stderr.write("usage: bitmaps.py resources_bitmaps.cpp OUTPUT_DIR\n")
        return 2
    source, out_dir = argv[1], argv[2]
    try:
        with open(source, encoding="utf-8") as f:
            palette, art = read_art(f.read(), source)
    except (OSError, ValueError) as e:
        sys.stderr.write(f"{e}\n")
        return 1
    os.makedirs(out_dir, exist_ok=True)
    write_if_changed(os.path.join(out_dir, "bitmap1.bmp"), bmp_file(art["kBitmap1"], palette))
    write_if_changed(os.path.join(out_dir, "bitmap202.bmp"),
                     bmp_file(art["kBitmap202"], palette))
    icons = [icon_image(art["kBitmap1"], 32, 2), icon_image(art["kBitmap1"], 16, 1)]
    write_if_changed(os.path.join(out_dir, "quenlo.ico"), ico_file(icons, palette))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
