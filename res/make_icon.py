#!/usr/bin/env python3
"""Draws the loader's icon, a parcel with a downward arrow, and writes it as an .ico file
holding 16, 32 and 48 pixel images (32-bit colour with alpha, plus the AND mask)."""
import struct
import sys

SIZES = (16, 32, 48)

PARCEL = (0x2F, 0x6E, 0xC8, 0xFF)       # blue body
PARCEL_EDGE = (0x1A, 0x3F, 0x7A, 0xFF)  # darker outline
BAND = (0xF2, 0xC1, 0x3A, 0xFF)         # yellow tape band
ARROW = (0xFF, 0xFF, 0xFF, 0xFF)
CLEAR = (0, 0, 0, 0)


def pixel(size, x, y):
    """The colour at (x, y), y growing downwards, on a size x size canvas."""
    u = (x + 0.5) / size
    v = (y + 0.5) / size
    edge = 1.0 / size
    inside = 0.08 <= u <= 0.92 and 0.18 <= v <= 0.92
    if not inside:
        return CLEAR
    # The arrow: a shaft and a head pointing down, over the middle of the parcel.
    if 0.42 <= u <= 0.58 and 0.26 <= v <= 0.58:
        return ARROW
    if 0.58 <= v <= 0.80 and abs(u - 0.5) <= (0.80 - v) * 1.1:
        return ARROW
    on_border = (u - 0.08 < edge * 1.5 or 0.92 - u < edge * 1.5 or
                 v - 0.18 < edge * 1.5 or 0.92 - v < edge * 1.5)
    if on_border:
        return PARCEL_EDGE
    if 0.18 <= v <= 0.30:
        return BAND
    return PARCEL


def image(size):
    """One icon image: BITMAPINFOHEADER, bottom-up BGRA rows, then the 1-bit AND mask."""
    header = struct.pack('<IiiHHIIiiII', 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    colour = bytearray()
    mask = bytearray()
    mask_row_bytes = ((size + 31) // 32) * 4
    for y in reversed(range(size)):
        row_mask = bytearray(mask_row_bytes)
        for x in range(size):
            r, g, b, a = pixel(size, x, y)
            colour += bytes((b, g, r, a))
            if a == 0:
                row_mask[x // 8] |= 0x80 >> (x % 8)
        mask += row_mask
    return header + bytes(colour) + bytes(mask)


def icon():
    images = [image(size) for size in SIZES]
    out = bytearray(struct.pack('<HHH', 0, 1, len(images)))
    offset = 6 + 16 * len(images)
    for size, data in zip(SIZES, images):
        out += struct.pack('<BBBBHHII', size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    for data in images:
        out += data
    return bytes(out)


def main():
    if len(sys.argv) != 2:
        sys.exit('usage: make_icon.py OUTPUT.ico')
    with open(sys.argv[1], 'wb') as f:
        f.write(icon())


if __name__ == '__main__':
    main()
