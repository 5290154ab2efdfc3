#!/usr/bin/env bash
# Builds the client and runs every test. Window tests start their own X
# servers, so no display is needed here.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh
cmake --preset release
cmake --build --preset release
ctest --preset release "$@"
