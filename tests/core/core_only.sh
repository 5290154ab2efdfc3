#!/usr/bin/env bash
# Configures, builds and runs the core and its unit tests alone, in a
# temporary folder, where no toolkit or platform library can be found:
# pkg-config sees brotli and nothing else, and nothing of GTK, GLib,
# WebKit or windows.h is on the compiler's search path.
#
#   tests/core/core_only.sh SOURCE_DIR
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 SOURCE_DIR" >&2
  exit 2
fi
source_dir=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir "$work/pkgconfig"
for module in libbrotlidec libbrotlicommon; do
  cp "$(pkg-config --variable=pcfiledir "$module")/$module.pc" "$work/pkgconfig/"
done
export PKG_CONFIG_LIBDIR="$work/pkgconfig" PKG_CONFIG_PATH=""
for toolkit in gtk+-3.0 glib-2.0 webkit2gtk-4.1; do
  if pkg-config --exists "$toolkit"; then
    echo "$0: $toolkit is still visible" >&2
    exit 1
  fi
done

cmake -S "$source_dir" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMIRTELO_CORE_ONLY=ON
cmake --build "$work/build"
# What was built is the core and its tests, and nothing links a toolkit.
test -f "$work/build/src/core/libmirtelo_core.a"
if grep -E -- '-l(gtk|gdk|glib|gio|gobject|webkit|javascriptcore|soup|X11)' "$work/build/build.ninja"; then
  echo "$0: a toolkit library is linked" >&2
  exit 1
fi
"$work/build/tests/unit/mirtelo_unit_tests" --gtest_brief=1
