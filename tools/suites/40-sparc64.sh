#!/usr/bin/env bash
# The sparc64 build: the plug-in, its binutils libraries and GoogleTest
# cross-built for sparc64-linux-gnu in ./build-sparc64, and the whole test
# suite, the link contract of the sparc64 tolvy.so included, run under
# user-mode emulation (qemu-sparc64; ctest starts every test binary through
# it).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${TOLVY_SPARC64_BUILD_DIR:-build-sparc64}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/sparc64-linux-gnu.cmake"
cmake --build "$build"

# The plug-in is a 64-bit big-endian SPARC object. Its link contract (only
# libc.so.6 needed, exactly the four exported names) is a test of the suite,
# LinkContract.tolvy, read with sparc64-linux-gnu-readelf and -nm; it runs
# first, and its absence fails the suite.
so="$build/src/tolvy.so"
header=$(sparc64-linux-gnu-readelf -h "$so")
if ! grep -q 'Class: *ELF64' <<<"$header" || ! grep -q 'big endian' <<<"$header" ||
   ! grep -q 'Machine: *Sparc v9' <<<"$header"; then
  echo "40-sparc64: $so is not a 64-bit big-endian SPARC object" >&2
  exit 1
fi

ctest --test-dir "$build" --output-on-failure --no-tests=error -R '^LinkContract\.tolvy$'
ctest --test-dir "$build" --output-on-failure --no-tests=error -j"$(nproc)" -E '^LinkContract\.tolvy$'
