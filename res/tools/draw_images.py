#!/usr/bin/env python3
"""Draws Kavrix Update's images: the prompt's button bitmaps, the prompt's
background and the application icon in every size a desktop wants.

    res/tools/draw_images.py            write the images into res/
    res/tools/draw_images.py --check    compare the committed images with
                                        what this script draws (exit 1 on
                                        any difference)
    res/tools/draw_images.py --out DIR  write them under DIR instead

Standard library only. Bitmaps are uncompressed 24-bit BMP (bottom-up rows,
each padded to four bytes); icons are 8-bit RGBA PNG, one SVG and one
Windows icon file (32 x 32, 32-bit with alpha). The
output depends on nothing but this file.
"""

import argparse
import os
import struct
import sys
import zlib

# Colours of the prompt's skin.
DARK_RED = (0x8D, 0x16, 0x1E)     # button face and everything behind the prompt text
ROSE = (0xBD, 0x70, 0x76)         # button border
LIGHT_PINK = (0xF4, 0xC1, 0xC5)   # label of a button at rest
AMBER = (0xD7, 0x98, 0x1B)        # button face under the mouse
PALE = (0xFF, 0xF8, 0xEC)         # label of a button under the mouse
LIGHT_ROSE = (0xE6, 0xA8, 0xAE)   # outline of the prompt background

BUTTON_W, BUTTON_H = 70, 22
BUTTON_RADIUS = 4
PROMPT_W, PROMPT_H = 300, 127
PROMPT_OUTLINE = (10, 10, 289, 117)   # left, top, right, bottom, inclusive
PROMPT_RADIUS = 6

# A 5x7 pixel font, just the letters the English buttons need.
GLYPHS = {
    "O": [".###.", "#...#", "#...#", "#...#", "#...#", "#...#", ".###."],
    "K": ["#...#", "#..#.", "#.#..", "##...", "#.#..", "#..#.", "#...#"],
    "C": [".###.", "#...#", "#....", "#....", "#....", "#...#", ".###."],
    "A": [".###.", "#...#", "#...#", "#####", "#...#", "#...#", "#...#"],
    "N": ["#...#", "##..#", "#.#.#", "#..##", "#...#", "#...#", "#...#"],
    "E": ["#####", "#....", "#....", "####.", "#....", "#....", "#####"],
    "L": ["#....", "#....", "#....", "#....", "#....", "#....", "#####"],
}
GLYPH_GAP = 2   # columns between two letters

# The application icon on a 16x16 grid: an upward arrow over a bar on a
# dark grey disc. k outline, g face, w arrow, . transparent.
ICON_GRID = [
    ".....kkkkkk.....",
    "...kkggggggkk...",
    "..kggggwwggggk..",
    ".kggggwwwwggggk.",
    ".kgggwwwwwwgggk.",
    "kgggwwwwwwwwgggk",
    "kggggggwwggggggk",
    "kggggggwwggggggk",
    "kggggggwwggggggk",
    "kggggggwwggggggk",
    "kggggggggggggggk",
    ".kgggwwwwwwgggk.",
    ".kgggwwwwwwgggk.",
    "..kggggggggggk..",
    "...kkggggggkk...",
    ".....kkkkkk.....",
]
ICON_COLOURS = {
    "k": (0x1F, 0x1F, 0x1F, 0xFF),
    "g": (0x4D, 0x4D, 0x4D, 0xFF),
    "w": (0xFF, 0xFF, 0xFF, 0xFF),
    ".": (0x00, 0x00, 0x00, 0x00),
}
ICON_NAME = "io.github.kavrix.Update"
ICON_SIZES = (16, 32, 48, 64, 128, 256)


class Canvas:
    """A width x height grid of pixel tuples, row 0 at the top."""

    def __init__(self, width, height, colour):
        self.width, self.height = width, height
        self.rows = [[colour] * width for _ in range(height)]

    def set(self, x, y, colour):
        if 0 <= x < self.width and 0 <= y < self.height:
            self.rows[y][x] = colour


def inside_rounded(x, y, left, top, right, bottom, radius):
    """Whether pixel (x, y) lies in the rounded rectangle (edges inclusive)."""
    if x < left or x > right or y < top or y > bottom:
        return False
    # Distance from the centre of the corner circle, measured at pixel centres.
    cx = left + radius if x < left + radius else right - radius if x > right - radius else x
    cy = top + radius if y < top + radius else bottom - radius if y > bottom - radius else y
    dx, dy = x - cx, y - cy
    return dx * dx + dy * dy <= radius * radius + radius // 2   # a little fuller than a circle


def outline_pixels(left, top, right, bottom, radius):
    """The pixels of the shape that touch a pixel outside it (4-neighbours)."""
    edge = set()
    for y in range(top, bottom + 1):
        for x in range(left, right + 1):
            if not inside_rounded(x, y, left, top, right, bottom, radius):
                continue
            for nx, ny in ((x - 1, y), (x + 1, y), (x, y - 1), (x, y + 1)):
                if not inside_rounded(nx, ny, left, top, right, bottom, radius):
                    edge.add((x, y))
                    break
    return edge


def label_width(text):
    # Each letter is drawn bold: its columns once more one pixel to the right.
    return len(text) * 6 + (len(text) - 1) * GLYPH_GAP


def draw_label(canvas, text, colour):
    x0 = (canvas.width - label_width(text)) // 2
    y0 = (canvas.height - 7) // 2
    for i, ch in enumerate(text):
        gx = x0 + i * (6 + GLYPH_GAP)
        for gy, row in enumerate(GLYPHS[ch]):
            for col, bit in enumerate(row):
                if bit == "#":
                    canvas.set(gx + col, y0 + gy, colour)
                    canvas.set(gx + col + 1, y0 + gy, colour)


def draw_button(text, hover):
    face, label = (AMBER, PALE) if hover else (DARK_RED, LIGHT_PINK)
    canvas = Canvas(BUTTON_W, BUTTON_H, DARK_RED)
    box = (0, 0, BUTTON_W - 1, BUTTON_H - 1)
    edge = outline_pixels(*box, BUTTON_RADIUS)
    for y in range(BUTTON_H):
        for x in range(BUTTON_W):
            if (x, y) in edge:
                canvas.set(x, y, ROSE)
            elif inside_rounded(x, y, *box, BUTTON_RADIUS):
                canvas.set(x, y, face)
    draw_label(canvas, text, label)
    return canvas


def draw_prompt_background():
    canvas = Canvas(PROMPT_W, PROMPT_H, DARK_RED)
    for x, y in outline_pixels(*PROMPT_OUTLINE, PROMPT_RADIUS):
        canvas.set(x, y, LIGHT_ROSE)
    return canvas


def draw_icon(size):
    scale = size // len(ICON_GRID)
    canvas = Canvas(size, size, ICON_COLOURS["."])
    for gy, row in enumerate(ICON_GRID):
        for gx, key in enumerate(row):
            for y in range(gy * scale, (gy + 1) * scale):
                for x in range(gx * scale, (gx + 1) * scale):
                    canvas.set(x, y, ICON_COLOURS[key])
    return canvas


def bmp_bytes(canvas):
    stride = (canvas.width * 3 + 3) & ~3
    pixels = bytearray()
    for row in reversed(canvas.rows):   # bottom-up
        line = bytearray()
        for r, g, b in row:
            line += bytes((b, g, r))
        line += b"\0" * (stride - len(line))
        pixels += line
    header_size = 14 + 40
    file_header = struct.pack("<2sIHHI", b"BM", header_size + len(pixels), 0, 0, header_size)
    info_header = struct.pack("<IiiHHIIiiII", 40, canvas.width, canvas.height, 1, 24, 0,
                              len(pixels), 2835, 2835, 0, 0)
    return file_header + info_header + bytes(pixels)


def ico_bytes(canvas):
    """A one-image icon file: a 32-bit BGRA DIB (bottom-up, height doubled
    for the AND mask, which follows the colour rows) as Windows loads it
    for an icon resource."""
    w, h = canvas.width, canvas.height
    xor = bytearray()
    for row in reversed(canvas.rows):
        for r, g, b, a in row:
            xor += bytes((b, g, r, a))
    mask_stride = ((w + 31) // 32) * 4
    mask = bytearray()
    for row in reversed(canvas.rows):
        line = bytearray(mask_stride)
        for x, (_, _, _, a) in enumerate(row):
            if a == 0:
                line[x // 8] |= 0x80 >> (x % 8)
        mask += line
    dib = struct.pack("<IiiHHIIiiII", 40, w, h * 2, 1, 32, 0, len(xor) + len(mask), 0, 0, 0, 0)
    image = dib + bytes(xor) + bytes(mask)
    directory = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", w % 256, h % 256, 0, 0, 1, 32, len(image), 6 + 16)
    return directory + entry + image


def png_chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def png_bytes(canvas):
    raw = bytearray()
    for row in canvas.rows:
        raw.append(0)   # filter: none
        for pixel in row:
            raw += bytes(pixel)
    ihdr = struct.pack(">IIBBBBB", canvas.width, canvas.height, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", ihdr)
            + png_chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + png_chunk(b"IEND", b""))


def png_pixels(data):
    """The IHDR fields and decompressed scanlines of a PNG this script wrote."""
    pos, ihdr, idat = 8, None, b""
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            ihdr = body
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    return ihdr, zlib.decompress(idat)


def svg_text():
    cells = []
    for gy, row in enumerate(ICON_GRID):
        gx = 0
        while gx < len(row):
            key = row[gx]
            run = 1
            while gx + run < len(row) and row[gx + run] == key:
                run += 1
            if key != ".":
                r, g, b, _ = ICON_COLOURS[key]
                cells.append(f'  <rect x="{gx}" y="{gy}" width="{run}" height="1" fill="#{r:02X}{g:02X}{b:02X}"/>')
            gx += run
    return ('<?xml version="1.0" encoding="UTF-8"?>\n'
            '<svg xmlns="http://www.w3.org/2000/svg" width="256" height="256" viewBox="0 0 16 16" '
            'shape-rendering="crispEdges">\n' + "\n".join(cells) + "\n</svg>\n")


def outputs():
    """Path under res/ -> (kind, bytes)."""
    files = {
        "bitmaps/4010.bmp": ("bmp", bmp_bytes(draw_button("OK", hover=False))),
        "bitmaps/4012.bmp": ("bmp", bmp_bytes(draw_button("OK", hover=True))),
        "bitmaps/4013.bmp": ("bmp", bmp_bytes(draw_button("CANCEL", hover=False))),
        "bitmaps/4015.bmp": ("bmp", bmp_bytes(draw_button("CANCEL", hover=True))),
        "bitmaps/134.bmp": ("bmp", bmp_bytes(draw_prompt_background())),
        f"icons/hicolor/scalable/apps/{ICON_NAME}.svg": ("svg", svg_text().encode()),
        # The Windows program's icon resource: one 32 x 32 image.
        "icons/kavrix-update.ico": ("ico", ico_bytes(draw_icon(32))),
    }
    for size in ICON_SIZES:
        files[f"icons/hicolor/{size}x{size}/apps/{ICON_NAME}.png"] = ("png", png_bytes(draw_icon(size)))
    return files


def same(kind, committed, drawn):
    if kind != "png":
        return committed == drawn
    # zlib's output may differ between versions; the pixels may not.
    try:
        return png_pixels(committed) == png_pixels(drawn)
    except (struct.error, zlib.error):
        return False


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--out", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    parser.add_argument("--check", action="store_true")
    args = parser.parse_args()
    differ = []
    for rel, (kind, data) in sorted(outputs().items()):
        path = os.path.join(args.out, rel)
        if args.check:
            try:
                with open(path, "rb") as f:
                    committed = f.read()
            except OSError:
                committed = b""
            if not same(kind, committed, data):
                differ.append(rel)
            continue
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    if differ:
        print("draw_images: these images differ from what the script draws "
              "(run res/tools/draw_images.py): " + ", ".join(differ), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
