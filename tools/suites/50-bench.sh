#!/usr/bin/env bash
# The benchmark, built and run in its short mode (a small slice of the
# corpus, a few seconds) so that it keeps building and working. It checks
# that every pass decodes its whole range; it asserts no time.
# It reuses the native build of 10-native.sh, TOLVY_NATIVE_BUILD_DIR (default
# build), configuring it first when this suite runs alone.
# The full run, whose figures the README quotes, wants a Release build:
#   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release
#   cmake --build build-bench --target tolvy_bench && build-bench/bench/tolvy_bench
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${TOLVY_NATIVE_BUILD_DIR:-build}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVY_BUILD_BENCH=ON
cmake --build "$build" --target tolvy_bench
"$build/bench/tolvy_bench" --short
