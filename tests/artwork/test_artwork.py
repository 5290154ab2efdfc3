"""Checks the committed logo and icon files against the artwork's rules.

The files are what the build embeds and what Windows, macOS and the web view
read, so they are checked as files: chunk by chunk, directory entry by
directory entry, and finally against a fresh run of icons/draw.py.
"""

import importlib
import io
import pathlib
import struct
import sys
import zlib

import pytest
from PIL import Image

REPO = pathlib.Path(__file__).resolve().parents[2]

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
TOP_LEFT = (0xFF, 0x90, 0x59)
BOTTOM_RIGHT = (0xFF, 0x6A, 0x2A)

PNG_FILES = (
    ("ui/logo.png", 512),
    ("icons/32x32.png", 32),
    ("icons/128x128.png", 128),
    ("icons/128x128@2x.png", 256),
)
ICO_SIZES = (32, 16, 24, 48, 64, 256)
ICNS_ENTRIES = ((b"icp4", 16), (b"icp5", 32), (b"icp6", 64), (b"ic07", 128), (b"ic08", 256), (b"ic09", 512))
ALL_FILES = sorted([path for path, _ in PNG_FILES] + ["icons/icon.ico", "icons/icon.icns"])


def read(relative):
    return (REPO / relative).read_bytes()


def ico_entries(data):
    """Returns the icon directory as tuples of its eight fields."""
    reserved, kind, count = struct.unpack_from("<HHH", data, 0)
    assert (reserved, kind, count) == (0, 1, len(ICO_SIZES))
    return [struct.unpack_from("<BBBBHHII", data, 6 + 16 * i) for i in range(count)]


def icns_entries(data):
    """Returns (type, payload) pairs after checking the file's own length field."""
    assert data[:4] == b"icns"
    assert struct.unpack_from(">I", data, 4)[0] == len(data)
    entries, pos = [], 8
    while pos < len(data):
        kind, length = data[pos : pos + 4], struct.unpack_from(">I", data, pos + 4)[0]
        assert length > 8 and pos + length <= len(data), f"{kind!r} runs past the end of the file"
        entries.append((kind, data[pos + 8 : pos + length]))
        pos += length
    return entries


def all_pngs():
    """Every PNG that ships, standalone or inside an icon file, with the size it must have."""
    cases = [pytest.param(read(path), size, id=path) for path, size in PNG_FILES]
    ico = read("icons/icon.ico")
    for entry in ico_entries(ico):
        size, offset = entry[6], entry[7]
        cases.append(pytest.param(ico[offset : offset + size], entry[0] or 256, id=f"icon.ico@{entry[0] or 256}"))
    for kind, payload in icns_entries(read("icons/icon.icns")):
        cases.append(pytest.param(payload, dict(ICNS_ENTRIES)[kind], id=f"icon.icns:{kind.decode()}"))
    return cases


def chunks(data):
    assert data.startswith(PNG_SIGNATURE)
    found, pos = [], len(PNG_SIGNATURE)
    while pos < len(data):
        length = struct.unpack_from(">I", data, pos)[0]
        kind, body = data[pos + 4 : pos + 8], data[pos + 8 : pos + 8 + length]
        (crc,) = struct.unpack_from(">I", data, pos + 8 + length)
        assert crc == zlib.crc32(kind + body), f"bad CRC on {kind!r}"
        found.append((kind, body))
        pos += 12 + length
    assert pos == len(data), "trailing bytes after the last chunk"
    return found


def colour_distance(a, b):
    return max(abs(x - y) for x, y in zip(a, b))


@pytest.mark.parametrize(("data", "size"), all_pngs())
def test_png_holds_only_header_data_and_end_in_8_bit_rgba(data, size):
    found = chunks(data)
    assert [kind for kind, _ in found] == [b"IHDR", b"IDAT", b"IEND"]
    width, height, depth, colour_type, compression, filtering, interlace = struct.unpack(">IIBBBBB", found[0][1])
    assert (width, height) == (size, size)
    assert (depth, colour_type, compression, filtering, interlace) == (8, 6, 0, 0, 0)


@pytest.mark.parametrize(("data", "size"), all_pngs())
def test_png_shows_rounded_orange_square_with_centred_white_letter(data, size):
    image = Image.open(io.BytesIO(data))
    assert image.mode == "RGBA" and image.size == (size, size)
    px = image.load()

    for corner in ((0, 0), (size - 1, 0), (0, size - 1), (size - 1, size - 1)):
        assert px[corner][3] == 0, f"corner {corner} must be transparent"
    # The curve's edge pixels are blended, not cut hard.
    assert any(0 < px[x, 0][3] < 255 for x in range(size // 2))

    near, far = int(size * 0.15), size - 1 - int(size * 0.15)
    assert px[near, near][3] == 255 and px[far, far][3] == 255
    assert colour_distance(px[near, near], TOP_LEFT) <= 12, px[near, near]
    assert colour_distance(px[far, far], BOTTOM_RIGHT) <= 12, px[far, far]
    assert px[near, near][1] > px[far, far][1], "the gradient must deepen towards the bottom right"

    # Pixels more than half covered by the letter; orange has at most 0x59 blue.
    letter = [(x, y) for y in range(size) for x in range(size) if px[x, y][3] == 255 and px[x, y][2] >= 172]
    assert any(px[p][:3] == (255, 255, 255) for p in letter), "the letter must be pure white"
    xs, ys = [x for x, _ in letter], [y for _, y in letter]
    assert abs((min(xs) + max(xs) + 1) / 2 - size / 2) <= max(1, size / 100), "letter not centred across"
    assert abs((min(ys) + max(ys) + 1) / 2 - size / 2) <= max(1, size / 100), "letter not centred down"
    assert abs((max(ys) - min(ys) + 1) - 0.6 * size) <= max(1.5, size / 50), "letter should be 60 % of the height"


def test_logo_letter_is_a_stroke_about_36_pixels_wide():
    px = Image.open(REPO / "ui/logo.png").load()
    # At mid height the M is two upright stems and nothing between them.
    runs, inside = [], False
    for x in range(512):
        white = px[x, 256][2] >= 172
        if white and not inside:
            runs.append(1)
        elif white:
            runs[-1] += 1
        inside = white
    assert len(runs) >= 2
    assert all(abs(run - 36) <= 2 for run in (runs[0], runs[-1])), runs


def test_ico_directory_lists_six_png_entries_in_windows_order():
    data = read("icons/icon.ico")
    entries = ico_entries(data)
    expected_offset = 6 + 16 * len(entries)
    for entry, size in zip(entries, ICO_SIZES):
        width, height, colours, reserved, planes, bits, length, offset = entry
        assert (width, height) == (size % 256, size % 256)
        assert (colours, reserved, planes, bits) == (0, 0, 1, 32)
        assert offset == expected_offset, "entries must be packed in directory order"
        assert data[offset : offset + 8] == PNG_SIGNATURE
        expected_offset += length
    assert expected_offset == len(data)
    # The window icon is read from 32x32.png and the file icon from the ico: they must agree.
    assert data[entries[0][7] : entries[0][7] + entries[0][6]] == read("icons/32x32.png")


def test_icns_lists_png_entries_by_size():
    entries = icns_entries(read("icons/icon.icns"))
    assert [kind for kind, _ in entries] == [kind for kind, _ in ICNS_ENTRIES]
    assert dict(entries)[b"ic09"] == read("ui/logo.png")


def test_draw_script_reproduces_committed_bytes(tmp_path):
    sys.path.insert(0, str(REPO / "icons"))
    try:
        draw = importlib.import_module("draw")
    finally:
        sys.path.pop(0)
    draw.write_outputs(tmp_path)
    written = sorted(str(p.relative_to(tmp_path)) for p in tmp_path.rglob("*") if p.is_file())
    assert written == ALL_FILES
    for relative in ALL_FILES:
        assert (tmp_path / relative).read_bytes() == read(relative), f"{relative} is stale: re-run icons/draw.py"

    # A second run must leave identical files alone so the build does not redo its embedding.
    stamps = {relative: (tmp_path / relative).stat().st_mtime_ns for relative in ALL_FILES}
    draw.write_outputs(tmp_path)
    assert stamps == {relative: (tmp_path / relative).stat().st_mtime_ns for relative in ALL_FILES}
