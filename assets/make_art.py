#!/usr/bin/env python3
"""Draws Velmora's artwork from plain shapes, with nothing but the standard library.

velmora-32.png  program icon, 32 x 32, 16-colour palette: a sheet of paper crossed by a hammer
                and a screwdriver
velmora-N.png   the same shapes drawn at N x N (48, 64, 128, 256), smoothed, for HiDPI taskbars
                and the desktop's icon theme
velmora.svg     the same shapes, scalable
portrait.png    the About dialog's picture, 57 x 73, 24-bit colour: a drawn head-and-shoulders figure

Run it from anywhere; it writes beside itself. The outputs are committed.
"""
import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))

# The classic 16-colour palette; the first entry is the icon's transparent background instead of
# black-on-black, since a PNG palette has no separate mask.
PALETTE = [
    ("none", (0, 0, 0)), ("black", (0, 0, 0)), ("maroon", (128, 0, 0)), ("green", (0, 128, 0)),
    ("olive", (128, 128, 0)), ("navy", (0, 0, 128)), ("purple", (128, 0, 128)), ("teal", (0, 128, 128)),
    ("silver", (192, 192, 192)), ("gray", (128, 128, 128)), ("red", (255, 0, 0)), ("lime", (0, 255, 0)),
    ("yellow", (255, 255, 0)), ("blue", (0, 0, 255)), ("aqua", (0, 255, 255)), ("white", (255, 255, 255)),
]
RENDITIONS = (48, 64, 128, 256)
INDEX = {name: i for i, (name, _) in enumerate(PALETTE)}


def bar(x0, y0, x1, y1, width):
    """A rectangle of the given width around the segment (x0, y0)-(x1, y1)."""
    dx, dy = x1 - x0, y1 - y0
    length = math.hypot(dx, dy)
    nx, ny = -dy / length * width / 2, dx / length * width / 2
    return [(x0 + nx, y0 + ny), (x1 + nx, y1 + ny), (x1 - nx, y1 - ny), (x0 - nx, y0 - ny)]


# Back to front: (colour, polygon) in a 32 x 32 box.
ICON = [
    ("gray", [(6, 2), (21, 2), (27, 8), (27, 30), (6, 30)]),          # paper edge
    ("white", [(7, 3), (20.5, 3), (26, 8.5), (26, 29), (7, 29)]),     # paper
    ("silver", [(20, 3), (20, 9), (26, 9)]),                          # folded corner
    ("silver", bar(9, 12, 18, 12, 1)), ("silver", bar(9, 16, 24, 16, 1)),
    ("silver", bar(9, 20, 24, 20, 1)), ("silver", bar(9, 24, 20, 24, 1)),   # lines of writing
    ("black", bar(4.5, 28.5, 22.5, 8.5, 4.2)),                        # hammer handle outline
    ("olive", bar(4.5, 28.5, 22.5, 8.5, 2.6)),                        # hammer handle
    ("black", bar(17, 3.5, 27.5, 13.5, 6.6)),                         # hammer head outline
    ("gray", bar(17.5, 4, 27, 13, 5)),                                # hammer head
    ("black", bar(8, 6, 22, 21, 2.4)),                                # screwdriver shaft outline
    ("silver", bar(8, 6, 22, 21, 1.2)),                               # screwdriver shaft
    ("black", bar(20, 19, 28.5, 28.5, 6.2)),                          # screwdriver grip outline
    ("red", bar(20.6, 19.6, 28, 28, 4.6)),                            # screwdriver grip
    ("maroon", bar(24, 23, 25.5, 24.6, 4.6)),                         # grip band
]


def inside(polygon, x, y):
    hit = False
    j = len(polygon) - 1
    for i, (xi, yi) in enumerate(polygon):
        xj, yj = polygon[j]
        if (yi > y) != (yj > y) and x < (xj - xi) * (y - yi) / (yj - yi) + xi:
            hit = not hit
        j = i
    return hit


def png(path, width, height, colour_type, bit_depth, rows, palette=None, transparent=None):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    data = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, bit_depth, colour_type, 0, 0, 0))
    if palette:
        data += chunk(b"PLTE", b"".join(bytes(rgb) for rgb in palette))
        if transparent is not None:
            data += chunk(b"tRNS", bytes(255 if i != transparent else 0 for i in range(transparent + 1)))
    data += chunk(b"IDAT", zlib.compress(b"".join(b"\x00" + row for row in rows), 9))
    data += chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(data)


def make_icon():
    rows = []
    for y in range(32):
        indices = []
        for x in range(32):
            colour = "none"
            for name, polygon in ICON:
                if inside(polygon, x + 0.5, y + 0.5):
                    colour = name
            indices.append(INDEX[colour])
        rows.append(bytes((indices[i] << 4) | indices[i + 1] for i in range(0, 32, 2)))
    png(os.path.join(HERE, "velmora-32.png"), 32, 32, 3, 4, rows, [rgb for _, rgb in PALETTE], transparent=0)

    shapes = []
    for name, polygon in ICON:
        r, g, b = dict(PALETTE)[name]
        points = " ".join(f"{x:g},{y:g}" for x, y in polygon)
        shapes.append(f'  <polygon fill="#{r:02x}{g:02x}{b:02x}" points="{points}"/>')
    svg = ('<?xml version="1.0" encoding="UTF-8"?>\n'
           '<svg xmlns="http://www.w3.org/2000/svg" width="32" height="32" viewBox="0 0 32 32">\n'
           + "\n".join(shapes) + "\n</svg>\n")
    with open(os.path.join(HERE, "velmora.svg"), "w") as f:
        f.write(svg)


def make_rendition(size, samples=4):
    """The icon's polygons at size x size, each pixel the average of samples x samples points."""
    scale = size / 32
    colours = dict(PALETTE)
    rows = []
    for y in range(size):
        row = bytearray()
        for x in range(size):
            total, alpha = [0, 0, 0], 0
            for sy in range(samples):
                for sx in range(samples):
                    px, py = (x + (sx + 0.5) / samples) / scale, (y + (sy + 0.5) / samples) / scale
                    colour = "none"
                    for name, polygon in ICON:
                        if inside(polygon, px, py):
                            colour = name
                    if colour != "none":
                        alpha += 1
                        for i in range(3):
                            total[i] += colours[colour][i]
            if alpha:
                row += bytes(round(v / alpha) for v in total) + bytes([round(255 * alpha / samples ** 2)])
            else:
                row += bytes(4)
        rows.append(bytes(row))
    png(os.path.join(HERE, f"velmora-{size}.png"), size, size, 6, 8, rows)


def make_portrait(width=57, height=73, samples=4):
    def ellipse(cx, cy, rx, ry):
        return lambda x, y: ((x - cx) / rx) ** 2 + ((y - cy) / ry) ** 2 <= 1

    def poly(points):
        return lambda x, y: inside(points, x, y)

    def above(limit, shape):
        return lambda x, y: y < limit and shape(x, y)

    # Back to front: (colour, test).
    figure = [
        ((46, 58, 84), poly([(2, 73), (5, 58), (15, 52), (42, 52), (52, 58), (55, 73)])),   # jacket
        ((232, 232, 236), poly([(22, 52), (35, 52), (28.5, 66)])),                          # shirt
        ((150, 30, 40), poly([(27, 54), (30, 54), (31, 64), (28.5, 68), (26, 64)])),        # tie
        ((224, 180, 150), poly([(23, 40), (34, 40), (34, 53), (28.5, 57), (23, 53)])),      # neck
        ((224, 180, 150), ellipse(28.5, 30, 13, 16)),                                       # face
        ((214, 168, 138), ellipse(15.5, 31, 2.5, 4)),
        ((214, 168, 138), ellipse(41.5, 31, 2.5, 4)),                                       # ears
        ((92, 60, 36), above(25, ellipse(28.5, 26, 14, 14))),                               # hair
        ((92, 60, 36), above(32, ellipse(15.6, 24, 2.2, 9))),
        ((92, 60, 36), above(32, ellipse(41.4, 24, 2.2, 9))),
        ((40, 30, 24), ellipse(23.5, 30, 1.6, 1.3)),
        ((40, 30, 24), ellipse(33.5, 30, 1.6, 1.3)),                                        # eyes
        ((196, 150, 124), poly([(28.5, 31), (30.5, 37), (27, 37)])),                       # nose
        ((170, 80, 80), above(42, ellipse(28.5, 40.5, 4.5, 1.8))),                          # mouth
    ]
    rows = []
    for y in range(height):
        row = bytearray()
        for x in range(width):
            total = [0, 0, 0]
            for sy in range(samples):
                for sx in range(samples):
                    px, py = x + (sx + 0.5) / samples, y + (sy + 0.5) / samples
                    # A soft sky behind the figure.
                    t = py / height
                    colour = (int(150 + 60 * t), int(180 + 40 * t), int(215 + 25 * t))
                    for c, test in figure:
                        if test(px, py):
                            colour = c
                    for i in range(3):
                        total[i] += colour[i]
            row += bytes(round(v / samples ** 2) for v in total)
        rows.append(bytes(row))
    png(os.path.join(HERE, "portrait.png"), width, height, 2, 8, rows)


if __name__ == "__main__":
    make_icon()
    for size in RENDITIONS:
        make_rendition(size)
    make_portrait()
