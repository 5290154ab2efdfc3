#!/usr/bin/env bash
# Fetches Debian's brotli source package into a build folder for the Windows
# cross build, which compiles its decoder with the cross compiler. Nothing of
# it is kept in the repository.
#
#   scripts/brotli-source.sh DEST
#
# leaves the unpacked source tree in DEST/brotli. The source entry is derived
# from this machine's own Debian sources file, so it names the same archive
# the binary packages come from.
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 DEST" >&2
  exit 2
fi
dest=$1
tree="$dest/brotli"

if [ -f "$tree/c/include/brotli/decode.h" ]; then
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

binary_sources=/etc/apt/sources.list.d/debian.sources
source_sources=/etc/apt/sources.list.d/mirtelo-deb-src.sources
if [ ! -f "$binary_sources" ]; then
  echo "error: $binary_sources is missing; cannot derive a deb-src entry for brotli" >&2
  exit 1
fi

if ! apt-cache showsrc brotli 2>/dev/null | grep -q '^Package: brotli$'; then
  if [ ! -f "$source_sources" ]; then
    sed -E 's/^Types:.*/Types: deb-src/' "$binary_sources" \
      | "${sudo_cmd[@]}" tee "$source_sources" >/dev/null
  fi
  "${sudo_cmd[@]}" apt-get update
fi

mkdir -p "$dest"
cd "$dest"
rm -rf brotli brotli_*.dsc brotli_*.tar.* brotli_*.debian.tar.*
# Newest first. A mirror may serve a suite's source index without its source
# pool (seen with the security suite), so older versions that the index
# lists are tried in turn, loudly.
mapfile -t versions < <(apt-cache showsrc brotli | sed -n 's/^Version: //p' \
  | sort -u | sort -r -V)
if [ ${#versions[@]} -eq 0 ]; then
  echo "error: apt knows no source package brotli, even after adding $source_sources" >&2
  exit 1
fi
fetched=
for version in "${versions[@]}"; do
  if apt-get source --only-source --download-only "brotli=$version"; then
    fetched=$version
    break
  fi
  echo "warning: brotli $version could not be fetched; trying an older version" >&2
  rm -f brotli_*
done
if [ -z "$fetched" ]; then
  echo "error: no version of the brotli source package could be fetched" >&2
  exit 1
fi
if [ "$fetched" != "${versions[0]}" ]; then
  echo "warning: using brotli $fetched, not the newest listed version ${versions[0]}" >&2
fi
dsc=(brotli_*.dsc)
if [ ${#dsc[@]} -ne 1 ] || [ ! -f "${dsc[0]}" ]; then
  echo "error: apt-get source brotli left no single .dsc in $dest" >&2
  exit 1
fi
dpkg-source -x "${dsc[0]}" brotli
test -f brotli/c/include/brotli/decode.h
echo "brotli source: $(cd brotli && pwd) (${dsc[0]%.dsc})"
