#!/usr/bin/env bash
# The sparc64 build: the plug-in, its binutils libraries and GoogleTest
# cross-built for sparc64-linux-gnu in ./build-sparc64, the link contract
# checked on the sparc64 tolvy.so, and the whole test suite run under
# user-mode emulation (qemu-sparc64; ctest starts every test through it).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${TOLVY_SPARC64_BUILD_DIR:-build-sparc64}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/sparc64-linux-gnu.cmake"
cmake --build "$build"

# The link contract: libc.so.6 is the only library needed at run time, and
# the plug-in exports exactly its four names.
so="$build/src/tolvy.so"
header=$(sparc64-linux-gnu-readelf -h "$so")
if ! grep -q 'Class: *ELF64' <<<"$header" || ! grep -q 'big endian' <<<"$header" ||
   ! grep -q 'Machine: *Sparc v9' <<<"$header"; then
  echo "40-sparc64: $so is not a 64-bit big-endian SPARC object" >&2
  exit 1
fi
needed=$(sparc64-linux-gnu-readelf -d "$so" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
if [ "$needed" != libc.so.6 ]; then
  echo "40-sparc64: tolvy.so needs [$(echo $needed)], expected [libc.so.6]" >&2
  exit 1
fi
exported=$(sparc64-linux-gnu-nm -D --defined-only "$so" | awk '{print $NF}' | sort | tr '\n' ' ')
expected="decode_func_address decode_func_virtual_address decode_instructions decode_instructions_virtual "
if [ "$exported" != "$expected" ]; then
  echo "40-sparc64: tolvy.so exports [$exported], expected [$expected]" >&2
  exit 1
fi

ctest --test-dir "$build" --output-on-failure --no-tests=error -j"$(nproc)"
