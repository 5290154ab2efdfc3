#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks use
# (the list is .ci/packages.txt), then the browser-test tools from npm.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

mapfile -t packages < <(grep -vE '^\s*(#|$)' "$root/.ci/packages.txt")
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# The browser tests run on Node.js with npm. Machines that already carry a
# Node.js of their own keep it; elsewhere Debian's packages provide both.
if ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi

if [ -f "$root/tests/page/package.json" ] && [ ! -d "$root/tests/page/node_modules" ]; then
  (cd "$root/tests/page" && npm ci --no-audit --no-fund)
fi
