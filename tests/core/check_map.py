#!/usr/bin/python3
"""Checks that ARCHITECTURE.md matches the tree.

  check_map.py SOURCE_DIR

Every module of src/core/ and every source file of a shell is named in the
map, and every file the map names (`name.cpp`, `name.hpp`, `name.js`,
`folder/`) is there.
"""

import fnmatch
import re
import sys
from pathlib import Path


def main(argv):
    if len(argv) != 2:
        sys.exit(__doc__)
    root = Path(argv[1])
    text = (root / "ARCHITECTURE.md").read_text(encoding="utf-8")
    named = set(re.findall(r"`([^`\s]+)`", text))
    src = root / "src"
    faults = []
    for module in sorted(p.stem for p in (src / "core").glob("*.hpp")):
        if module not in named:
            faults.append(f"the map does not name the core module `{module}`")
    for shell in ("gtk", "win32"):
        for path in sorted((src / "shell" / shell).glob("*.cpp")):
            if not any(name == path.name or name.endswith("/" + path.name) for name in named):
                faults.append(f"the map does not name {path.relative_to(root)}")
    paths = [p.relative_to(src).as_posix() + ("/" if p.is_dir() else "") for p in src.rglob("*")]
    for name in sorted(named):
        if not (re.search(r"\.(cpp|hpp|js)$", name) or name.startswith("src/")):
            continue
        pattern = name.removeprefix("src/")
        if not any(fnmatch.fnmatch(path, pattern) or fnmatch.fnmatch(path, "*/" + pattern) for path in paths):
            faults.append(f"the map names {name}, which is not in src/")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
