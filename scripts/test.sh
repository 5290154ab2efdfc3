#!/usr/bin/env bash
# Builds the client and runs every test. Window tests start their own X
# servers, so no display is needed here.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh
# The Windows executable first: the Linux build's tests read it and run it
# under Wine, and fail if it is missing.
bash scripts/brotli-source.sh build/windows/brotli-source
cmake --preset windows
cmake --build --preset windows
cmake --preset release
cmake --build --preset release
ctest --preset release "$@"
