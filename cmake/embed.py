#!/usr/bin/python3
"""Turns files into C++ constant data at build time.

  embed.py assets OUT.cpp KEY=FILE ...   brotli (quality 11) asset table
  embed.py icon OUT.cpp PNG              raw 32 x 32 RGBA window icon
  embed.py scripts OUT.cpp NAME=FILE ... page scripts as text constants

Outputs are written to a temporary name and replace the old file only when
their bytes differ, so unchanged inputs rebuild nothing.
"""

import os
import sys

MIME_TYPES = {
    ".html": "text/html; charset=utf-8",
    ".png": "image/png",
}


def byte_rows(data, per_row=20):
    for i in range(0, len(data), per_row):
        yield "    " + ", ".join(str(b) for b in data[i:i + per_row]) + ","


def write_if_changed(path, text):
    try:
        with open(path, encoding="utf-8") as old:
            if old.read() == text:
                return
    except FileNotFoundError:
        pass
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as out:
        out.write(text)
    os.replace(tmp, path)


def cpp_string(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def assets(out, pairs):
    import brotli

    lines = ['#include "assets.hpp"', "", "#include <array>", "", "namespace mirtelo {", "", "namespace {", ""]
    table = []
    for index, pair in enumerate(pairs):
        key, path = pair.split("=", 1)
        ext = os.path.splitext(path)[1].lower()
        if ext not in MIME_TYPES:
            sys.exit(f"embed.py: no MIME type known for {path}")
        with open(path, "rb") as f:
            raw = f.read()
        stored = brotli.compress(raw, quality=11)
        if brotli.decompress(stored) != raw:
            sys.exit(f"embed.py: brotli round trip failed for {path}")
        lines.append(f"// {key}: {len(raw)} bytes served, {len(stored)} stored")
        lines.append(f"constexpr std::uint8_t ASSET_{index}[] = {{")
        lines.extend(byte_rows(stored))
        lines.append("};")
        lines.append("")
        table.append(f"    AssetEntry {{ {cpp_string(key)}, ASSET_{index}, {cpp_string(MIME_TYPES[ext])} }},")
    lines.append(f"constexpr std::array<AssetEntry, {len(table)}> TABLE {{")
    lines.extend(table)
    lines.append("};")
    lines += ["", "}", "", "AssetStore AssetStore::built_in() { return AssetStore(TABLE); }", "", "}", ""]
    write_if_changed(out, "\n".join(lines))


def icon(out, png):
    from PIL import Image

    with Image.open(png) as image:
        if image.size != (32, 32):
            sys.exit(f"embed.py: {png} must be 32 x 32, is {image.size}")
        rgba = image.convert("RGBA").tobytes()
    assert len(rgba) == 4096
    lines = ['#include "config.hpp"', "", "namespace mirtelo {", "", "namespace {", "",
             "// Straight-alpha RGBA, rows from the top.",
             "constexpr std::uint8_t PIXELS[4096] = {"]
    lines.extend(byte_rows(rgba, 16))
    lines += ["};", "", "}", "",
              "WindowIcon default_window_icon() { return WindowIcon { PIXELS, 32, 32 }; }", "", "}", ""]
    write_if_changed(out, "\n".join(lines))


def script_text(path):
    """A page script as it is injected: the file's leading comment lines
    document it and stay out, and so does the file's last line break."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    while lines and lines[0].startswith("//"):
        lines.pop(0)
    text = "\n".join(lines)
    if text.endswith("\n"):
        text = text[:-1]
    if not text.strip():
        sys.exit(f"embed.py: {path} holds no script")
    return text


def scripts(out, pairs):
    lines = ['#include "shell/scripts.hpp"', "", "namespace mirtelo::shell::scripts {", ""]
    for pair in pairs:
        name, path = pair.split("=", 1)
        text = script_text(path)
        lines.append(f"// {os.path.basename(path)}")
        lines.append(f"std::string_view const {name} =")
        rows = text.split("\n")
        for index, row in enumerate(rows):
            ending = "\\n" if index + 1 < len(rows) else ""
            lines.append("    " + cpp_string(row)[:-1] + ending + '"')
        lines[-1] += ";"
        lines.append("")
    lines += ["}", ""]
    write_if_changed(out, "\n".join(lines))


def main(argv):
    if len(argv) >= 3 and argv[1] == "assets":
        assets(argv[2], argv[3:])
    elif len(argv) == 4 and argv[1] == "icon":
        icon(argv[2], argv[3])
    elif len(argv) >= 3 and argv[1] == "scripts":
        scripts(argv[2], argv[3:])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
