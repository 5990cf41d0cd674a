#!/usr/bin/env python3
"""Draws Quillop's main icon and writes it as Quillop.ico (16, 32 and 48 pixels).

The picture: two white notes joined by one beam on a rounded blue square, the
program's join of two MP3 files. Standard library only; run it again after a change:
    python3 ui/res/make_icon.py
"""
import math
import os
import struct

BLUE = (0x2B, 0x57, 0x97)
WHITE = (0xFF, 0xFF, 0xFF)


def rounded_square(x, y):
    r, lo, hi = 0.18, 0.03, 0.97
    cx = min(max(x, lo + r), hi - r)
    cy = min(max(y, lo + r), hi - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r and lo <= x <= hi and lo <= y <= hi


def note_head(x, y, cx, cy):
    a = math.radians(-25)
    dx, dy = x - cx, y - cy
    u = dx * math.cos(a) + dy * math.sin(a)
    v = -dx * math.sin(a) + dy * math.cos(a)
    return (u / 0.14) ** 2 + (v / 0.095) ** 2 <= 1


def note(x, y):
    if note_head(x, y, 0.33, 0.73) or note_head(x, y, 0.71, 0.65):
        return True
    if 0.405 <= x <= 0.465 and 0.27 <= y <= 0.72:  # first stem
        return True
    if 0.785 <= x <= 0.845 and 0.19 <= y <= 0.64:  # second stem
        return True
    # the beam joining the stems' tops, rising to the right
    if 0.405 <= x <= 0.845:
        top = 0.27 + (x - 0.405) * (0.19 - 0.27) / (0.845 - 0.405)
        return top <= y <= top + 0.11
    return False


def render(size, samples=4):
    """Rows of (r, g, b, a), top row first, antialiased by supersampling."""
    rows = []
    for py in range(size):
        row = []
        for px in range(size):
            bg = fg = 0
            for sy in range(samples):
                for sx in range(samples):
                    x = (px + (sx + 0.5) / samples) / size
                    y = (py + (sy + 0.5) / samples) / size
                    if rounded_square(x, y):
                        if note(x, y):
                            fg += 1
                        else:
                            bg += 1
            n = samples * samples
            cover = bg + fg
            if cover == 0:
                row.append((0, 0, 0, 0))
                continue
            mix = [(BLUE[i] * bg + WHITE[i] * fg) // cover for i in range(3)]
            row.append((mix[0], mix[1], mix[2], 255 * cover // n))
        rows.append(row)
    return rows


def bitmap(size):
    rows = render(size)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = b"".join(bytes((b, g, r, a)) for row in reversed(rows) for (r, g, b, a) in row)
    mask_row = ((size + 31) // 32) * 4
    return header + pixels + bytes(mask_row * size)


def main():
    sizes = [16, 32, 48]
    images = [bitmap(s) for s in sizes]
    out = struct.pack("<HHH", 0, 1, len(sizes))
    offset = 6 + 16 * len(sizes)
    for s, data in zip(sizes, images):
        out += struct.pack("<BBBBHHII", s, s, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    out += b"".join(images)
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "Quillop.ico")
    with open(path, "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main()
