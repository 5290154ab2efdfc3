#!/usr/bin/python3
"""Checks that the core includes no toolkit or platform header.

  check_includes.py CORE_DIR

Every #include of a file in CORE_DIR must name a header of the C++ standard
library, one of the two libraries the core is built with (JSON and brotli),
another file of the core, or the core's generated settings header. Anything
else (GTK, GLib, WebKit, windows.h, POSIX, X11, ...) fails, with its place.
"""

import re
import sys
from pathlib import Path

STANDARD = set("""
algorithm any array atomic barrier bit bitset cassert cctype cerrno cfenv cfloat charconv chrono cinttypes
climits clocale cmath codecvt compare complex concepts condition_variable coroutine csetjmp csignal
cstdarg cstddef cstdint cstdio cstdlib cstring ctime cuchar cwchar cwctype deque exception execution
expected filesystem format forward_list fstream functional future initializer_list iomanip ios iosfwd
iostream istream iterator latch limits list locale map memory memory_resource mutex new numbers numeric
optional ostream queue random ranges ratio regex scoped_allocator semaphore set shared_mutex source_location
span sstream stack stdexcept stop_token streambuf string string_view syncstream system_error thread tuple
type_traits typeindex typeinfo unordered_map unordered_set utility valarray variant vector version
""".split())
LIBRARIES = {"nlohmann/json.hpp", "brotli/decode.h"}
GENERATED = {"build_settings.hpp"}

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def main(argv):
    if len(argv) != 2:
        sys.exit(__doc__)
    core = Path(argv[1])
    files = sorted(p for p in core.iterdir() if p.suffix in {".cpp", ".hpp", ".in"})
    if not files:
        sys.exit(f"{core}: no sources found")
    faults = []
    for path in files:
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            kind, name = match.groups()
            if kind == "<":
                allowed = name in STANDARD or name in LIBRARIES
            else:
                allowed = name in GENERATED or (core / name).is_file()
            if not allowed:
                faults.append(f"{path}:{number}: {line.strip()}")
    for fault in faults:
        print(fault)
    print(f"{len(files)} files of the core read, {len(faults)} includes outside the core's own")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
