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
cmake --build build --target tolvy tolvy-dis
lib=/usr/sparc64-linux-gnu/lib/libc.so.6
sample=build/sample.bin
sparc64-linux-gnu-objcopy -O binary --only-section=.text "$lib" build/libc-text.bin
head -c "$bytes" build/libc-text.bin > "$sample"
start=$(sparc64-linux-gnu-objdump -h "$lib" | awk '$2 == ".text" { print $4 }')
echo "== $bytes bytes of $lib .text at 0x$start"
if [ -n "$options" ]; then
  build/examples/tolvy-dis build/src/tolvy.so "$sample" "$start" "$options"
else
  build/examples/tolvy-dis build/src/tolvy.so "$sample" "$start"
fi
