#!/usr/bin/env bash
# Builds both installable packages from a checkout:
#   build/release/packages/mirtelo_<version>_amd64.deb    (Debian, CPack)
#   build/windows/packages/Mirtelo-<version>-setup.exe    (Windows, NSIS)
# Installs the build packages first, as scripts/test.sh does.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh
bash scripts/brotli-source.sh build/windows/brotli-source
cmake --preset windows
cmake --build --preset windows --target mirtelo_installer
cmake --preset release
cmake --build --preset release --target mirtelo mirtelo_package_files
cpack --preset deb
ls -l build/release/packages/*.deb build/windows/packages/*-setup.exe
