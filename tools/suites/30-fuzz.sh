#!/usr/bin/env bash
# The libFuzzer harness (fuzz/) for a bounded time: the plug-in and its
# binutils libraries built with clang, AddressSanitizer, UndefinedBehavior-
# Sanitizer and fuzzer coverage (in build-fuzz by default), started from the
# seed corpus in fuzz/corpus. Prints executions per second and in total.
# TOLVY_FUZZ_SECONDS sets the time (default 60), TOLVY_FUZZ_BUILD_DIR the
# build directory (default build-fuzz). Builds all it needs.
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${TOLVY_FUZZ_SECONDS:-60}
build=${TOLVY_FUZZ_BUILD_DIR:-build-fuzz}

export ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
flags="-fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=all -fno-omit-frame-pointer"

CC=clang-14 CXX=clang++-14 ASAN_OPTIONS=detect_leaks=0 cmake -S . -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVY_BUILD_FUZZER=ON -DTOLVY_BUILD_TESTS=OFF \
  -DTOLVY_BUILD_EXAMPLES=OFF -DTOLVY_BUILD_BENCH=OFF \
  -DTOLVY_SANITIZE=address,undefined,fuzzer-no-link \
  -DTOLVY_BINUTILS_CFLAGS="-fPIC -O1 -g $flags -fsanitize-coverage-ignorelist=$PWD/fuzz/coverage-ignore.txt"
ASAN_OPTIONS=detect_leaks=0 cmake --build "$build"

# New inputs go to a scratch corpus; the seeds in the repository stay as they are.
work="$build/corpus"
mkdir -p "$work"
log="$build/fuzz.log"
status=0
"$build/fuzz/tolvy_fuzz" -max_total_time="$seconds" -print_final_stats=1 \
  -dict=fuzz/tolvy.dict -artifact_prefix="$build/" "$work" fuzz/corpus >"$log" 2>&1 || status=$?
if [ "$status" != 0 ]; then
  tail -n 80 "$log"
  echo "30-fuzz: the fuzzer found a fault (exit $status); the input is in $build/" >&2
  exit 1
fi
total=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
grep -E '^#[0-9]+[[:space:]]+DONE' "$log" || true
echo "fuzz: ${total} executions in ${seconds} s, ${rate} per second"
