#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds tolvy, and decodes a sample of
# real SPARC code (the start of the sparc64 C library's .text) through the
# plug-in with the example host. Run as root from anywhere.
#   tools/demo.sh [BYTES [OPTIONS]]   (default: 256 bytes, no options)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bytes=${1:-256}
options=${2:-}
if [ "${TOLVY_SKIP_INSTALL:-0}" != 1 ]; then
  bash tools/install-packages.sh >/dev/null
fi
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# The library's .text and its address, cut out by the build (tolvy_libc_text).
cmake --build build --target tolvy tolvy-dis tolvy_libc_text
lib=$(sed -n 's/^TOLVY_LIBC:[A-Z]*=//p' build/CMakeCache.txt)
sample=build/sample.bin
head -c "$bytes" build/libc-text/libc-text.bin > "$sample"
start=$(cat build/libc-text/libc-text.start)
echo "== $bytes bytes of $lib .text at 0x$start"
if [ -n "$options" ]; then
  build/examples/tolvy-dis build/src/tolvy.so "$sample" "$start" "$options"
else
  build/examples/tolvy-dis build/src/tolvy.so "$sample" "$start"
fi
