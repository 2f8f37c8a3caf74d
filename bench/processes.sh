#!/usr/bin/env bash
# Whole processes side by side, through hyperfine, over the .text of the
# sparc64 C library with output to /dev/null: objdump, the example host
# tolvy-dis, the plug-in printing through its defaults (fprintf, no
# callbacks) and the bare loop printing with fprintf, the last two run by
# tolvy_bench. Extra arguments go to hyperfine (e.g. --export-json FILE).
#   bash bench/processes.sh [BUILD-DIR [HYPERFINE OPTIONS]]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
shift || true
library=$(awk -F= '/^TOLVY_LIBC:/ { print $2 }' "$build/CMakeCache.txt")
objdump=$(awk -F= '/^TOLVY_SPARC_OBJDUMP:/ { print $2 }' "$build/CMakeCache.txt")
text=$build/libc-text/libc-text.bin

cmake --build "$build" --target tolvy_bench tolvy-dis
start=$(cat "$build/libc-text/libc-text.start")
hyperfine -N --warmup 2 --runs 15 "$@" \
  -n objdump "$objdump -d -j .text $library" \
  -n tolvy-dis "$build/examples/tolvy-dis $build/src/tolvy.so $text $start" \
  -n plug-in "$build/bench/tolvy_bench --print $build/src/tolvy.so" \
  -n "bare loop" "$build/bench/tolvy_bench --print-bare $build/bench/tolvy_bare_placed.so"
