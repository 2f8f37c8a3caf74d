#!/usr/bin/env bash
# The x86-64 build and its whole test suite, the objdump comparison included.
# TOLVY_NATIVE_BUILD_DIR sets the build directory (default build).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${TOLVY_NATIVE_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build"
ctest --test-dir "$build" --output-on-failure --no-tests=error -j"$(nproc)"
