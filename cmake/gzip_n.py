"""Compresses a file the way Debian packages want it: best compression, and
no name or time in the header, so the same input always gives the same
bytes.

    gzip_n.py INPUT OUTPUT
"""

import gzip
import sys

source, target = sys.argv[1:3]
with open(source, "rb") as data:
    content = data.read()
with open(target, "wb") as raw, gzip.GzipFile(filename="", mode="wb", compresslevel=9, fileobj=raw, mtime=0) as out:
    out.write(content)
