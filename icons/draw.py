#!/usr/bin/python3
"""Draws the Mirtelo logo and the application icons from one vector description.

Every size is rendered from the same shapes instead of being scaled down from
the 512-pixel logo, so the small icons keep a clean letter. The output is
byte-for-byte reproducible, which lets the files stay committed and lets a test
prove that they still match this script.

Usage: /usr/bin/python3 icons/draw.py [OUTPUT_ROOT]   (default: the repository root)
"""

import io
import math
import pathlib
import struct
import sys
import zlib

from PIL import Image, ImageDraw

# The artwork in units of the canvas edge, measured on the 512-pixel logo.
CORNER_RADIUS = 117 / 512
TOP_LEFT_COLOUR = (0xFF, 0x90, 0x59)
BOTTOM_RIGHT_COLOUR = (0xFF, 0x6A, 0x2A)
STROKE_WIDTH = 36 / 512
LETTER_HEIGHT = 0.60  # outer height of the letter, round caps included
LETTER_WIDTH = 0.50  # outer width of the letter, round joins included
LETTER_VALLEY = 0.62  # depth of the middle vertex, as a share of the centre-line height

# The shapes are drawn at least this large and averaged down, which gives
# every edge pixel its exact coverage.
MIN_SUPERSAMPLED_EDGE = 2048

PNG_FILES = (
    ("ui/logo.png", 512),
    ("icons/32x32.png", 32),
    ("icons/128x128.png", 128),
    ("icons/128x128@2x.png", 256),
)
# Windows picks the first entry as the default, so 32 comes before the rest.
ICO_FILE = "icons/icon.ico"
ICO_SIZES = (32, 16, 24, 48, 64, 256)
ICNS_FILE = "icons/icon.icns"
ICNS_ENTRIES = (
    (b"icp4", 16),
    (b"icp5", 32),
    (b"icp6", 64),
    (b"ic07", 128),
    (b"ic08", 256),
    (b"ic09", 512),
)

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
PNG_KEPT_CHUNKS = (b"IHDR", b"IDAT", b"IEND")


def _snap(value, width):
    """Moves a stroke centre so that a stroke of `width` pixels starts on a pixel edge.

    Without this a one-pixel stem at 16 px would smear over two half-lit columns.
    """
    offset = (width % 2) / 2
    return math.floor(value - offset + 0.5) + offset


def _letter_centre_line(size):
    """Returns the stroke width and the centre-line vertices of the "M" in pixels."""
    width = max(1, round(STROKE_WIDTH * size))
    half = width / 2
    left = _snap((size - LETTER_WIDTH * size) / 2 + half, width)
    right = size - left
    top = (size - LETTER_HEIGHT * size) / 2 + half
    bottom = size - top
    valley = top + LETTER_VALLEY * (bottom - top)
    return width, [(left, bottom), (left, top), (size / 2, valley), (right, top), (right, bottom)]


def _draw_stroke(draw, points, width, scale):
    """Draws a polyline with round caps and joins: a bar per segment and a disc per vertex."""
    radius = width * scale / 2
    scaled = [(x * scale, y * scale) for x, y in points]
    for (x0, y0), (x1, y1) in zip(scaled, scaled[1:]):
        length = math.hypot(x1 - x0, y1 - y0)
        nx, ny = -(y1 - y0) / length * radius, (x1 - x0) / length * radius
        draw.polygon([(x0 + nx, y0 + ny), (x1 + nx, y1 + ny), (x1 - nx, y1 - ny), (x0 - nx, y0 - ny)], fill=255)
    for x, y in scaled:
        draw.ellipse([x - radius, y - radius, x + radius, y + radius], fill=255)


def _diagonal_gradient(size):
    """Returns an RGB image whose colour depends only on x + y, light at the top left."""
    steps = 2 * size - 1
    diagonal = bytearray()
    for step in range(steps):
        t = step / (steps - 1) if steps > 1 else 0.0
        diagonal += bytes(round(a + (b - a) * t) for a, b in zip(TOP_LEFT_COLOUR, BOTTOM_RIGHT_COLOUR))
    rows = b"".join(bytes(diagonal[3 * y : 3 * (y + size)]) for y in range(size))
    return Image.frombytes("RGB", (size, size), rows)


def draw_artwork(size):
    """Renders the logo artwork at `size` × `size` pixels as a straight-alpha RGBA image."""
    scale = max(1, math.ceil(MIN_SUPERSAMPLED_EDGE / size))
    big = size * scale

    shape = Image.new("L", (big, big), 0)
    ImageDraw.Draw(shape).rounded_rectangle([0, 0, big - 1, big - 1], radius=CORNER_RADIUS * big, fill=255)

    letter = Image.new("L", (big, big), 0)
    width, points = _letter_centre_line(size)
    _draw_stroke(ImageDraw.Draw(letter), points, width, scale)

    # A box average of the supersampled masks is their true per-pixel coverage;
    # the colour stays straight so that faded edge pixels keep their orange.
    image = Image.composite(Image.new("RGB", (size, size), (255, 255, 255)), _diagonal_gradient(size), letter.reduce(scale))
    coverage = shape.reduce(scale)
    image.putalpha(coverage)
    # Pixels that are not covered at all carry no colour, as most tools expect.
    return Image.composite(image, Image.new("RGBA", (size, size), (0, 0, 0, 0)), coverage.point(lambda a: 255 if a else 0))


def _png_chunks(data):
    """Yields (type, body) for each chunk of a PNG file."""
    if not data.startswith(PNG_SIGNATURE):
        raise ValueError("not a PNG file")
    pos = len(PNG_SIGNATURE)
    while pos < len(data):
        (length,) = struct.unpack(">I", data[pos : pos + 4])
        kind = data[pos + 4 : pos + 8]
        yield kind, data[pos + 8 : pos + 8 + length]
        pos += 12 + length


def _png_chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))


def png_bytes(image):
    """Encodes an RGBA image as a PNG holding only the header, one image data chunk and the end.

    Windows and the web view need nothing else, and leaving out the optional
    chunks keeps the files free of anything that could vary between runs.
    """
    buffer = io.BytesIO()
    image.save(buffer, "PNG", optimize=True)
    chunks = list(_png_chunks(buffer.getvalue()))
    header = chunks[0][1]
    _, _, bit_depth, colour_type, _, _, interlace = struct.unpack(">IIBBBBB", header)
    if (bit_depth, colour_type, interlace) != (8, 6, 0):
        raise ValueError(f"encoder wrote bit depth {bit_depth}, colour type {colour_type}, interlace {interlace}")
    image_data = b"".join(body for kind, body in chunks if kind == b"IDAT")
    return PNG_SIGNATURE + _png_chunk(b"IHDR", header) + _png_chunk(b"IDAT", image_data) + _png_chunk(b"IEND", b"")


def ico_bytes(pngs):
    """Builds an icon file whose entries are the given (size, PNG) pairs, in order."""
    directory_size = 6 + 16 * len(pngs)
    header = struct.pack("<HHH", 0, 1, len(pngs))
    entries = b""
    offset = directory_size
    for size, png in pngs:
        # One byte holds the edge, so 256 is written as 0.
        edge = size % 256
        entries += struct.pack("<BBBBHHII", edge, edge, 0, 0, 1, 32, len(png), offset)
        offset += len(png)
    return header + entries + b"".join(png for _, png in pngs)


def icns_bytes(entries):
    """Builds an Apple icon file from (type, PNG) pairs; lengths are big-endian and include headers."""
    body = b"".join(kind + struct.pack(">I", 8 + len(png)) + png for kind, png in entries)
    return b"icns" + struct.pack(">I", 8 + len(body)) + body


def build_outputs():
    """Returns {relative path: bytes} for every file that this script owns."""
    cache = {}

    def png_at(size):
        if size not in cache:
            cache[size] = png_bytes(draw_artwork(size))
        return cache[size]

    outputs = {path: png_at(size) for path, size in PNG_FILES}
    outputs[ICO_FILE] = ico_bytes([(size, png_at(size)) for size in ICO_SIZES])
    outputs[ICNS_FILE] = icns_bytes([(kind, png_at(size)) for kind, size in ICNS_ENTRIES])
    return outputs


def write_outputs(root):
    """Writes every output under `root`, touching only files whose bytes change."""
    root = pathlib.Path(root)
    for relative, data in build_outputs().items():
        target = root / relative
        if target.exists() and target.read_bytes() == data:
            continue
        target.parent.mkdir(parents=True, exist_ok=True)
        temporary = target.with_name(target.name + ".tmp")
        temporary.write_bytes(data)
        temporary.replace(target)


def main(argv):
    if len(argv) > 2:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    root = argv[1] if len(argv) == 2 else pathlib.Path(__file__).resolve().parent.parent
    write_outputs(root)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
