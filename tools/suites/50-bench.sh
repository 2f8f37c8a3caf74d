#!/usr/bin/env bash
# The benchmark, built and run in its short mode (a small slice of the
# corpus, a few seconds) so that it keeps building and working. It checks
# that every pass decodes its whole range; it asserts no time.
# The full run, whose figures the README quotes:
#   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release
#   cmake --build build-bench --target tolvy_bench && build-bench/bench/tolvy_bench
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${TOLVY_BENCH_BUILD_DIR:-build}

# The native build of 10-native.sh when it is there; configured afresh
# otherwise.
cmake -S . -B "$build" -G Ninja -DTOLVY_BUILD_BENCH=ON
cmake --build "$build" --target tolvy_bench
"$build/bench/tolvy_bench" --short
