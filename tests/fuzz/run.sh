#!/usr/bin/env bash
# Builds one libFuzzer target with clang 14 and runs it for a bounded time.
#
#   tests/fuzz/run.sh <name> <seconds> [cmake-binary-dir]
#
# <name> picks tests/fuzz/fuzz_<name>.cpp, the core sources listed one a
# line in tests/fuzz/fuzz_<name>.sources (relative to the repository), and
# the seed inputs in tests/fuzz/corpus/<name>/. The CMake binary folder
# (default build/release) must be configured: it holds the generated
# settings header. Inputs the fuzzer finds go to <binary-dir>/fuzz/<name>/,
# never into the seed folder; a failing input is saved there as crash-*.
set -euo pipefail

if [ $# -lt 2 ] || [ $# -gt 3 ]; then
  echo "usage: $0 <fuzzer-name> <seconds> [cmake-binary-dir]" >&2
  exit 2
fi
name=$1
seconds=$2
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
binary_dir=$(cd "${3:-$root/build/release}" && pwd)

source_file="$here/fuzz_$name.cpp"
sources_list="$here/fuzz_$name.sources"
seeds="$here/corpus/$name"
generated="$binary_dir/src/core/generated"
for needed in "$source_file" "$sources_list" "$seeds" "$generated/build_settings.hpp"; do
  if [ ! -e "$needed" ]; then
    echo "$0: missing $needed" >&2
    exit 2
  fi
done

cxx=${MIRTELO_FUZZ_CXX:-clang++-14}
out="$binary_dir/fuzz/$name"
mkdir -p "$out/corpus"

mapfile -t core_sources < <(grep -vE '^\s*(#|$)' "$sources_list" | sed "s|^|$root/|")
"$cxx" -std=c++20 -g -O1 -Wall -Wextra \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
  -I "$root/src/core" -I "$generated" \
  "$source_file" "${core_sources[@]}" \
  -o "$out/fuzz_$name"

# The first folder collects new inputs; the seeds are only read.
exec "$out/fuzz_$name" \
  -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
  -print_final_stats=1 -artifact_prefix="$out/" \
  "$out/corpus" "$seeds"
