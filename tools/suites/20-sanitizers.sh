#!/usr/bin/env bash
# The x86-64 test suite under AddressSanitizer + UndefinedBehaviorSanitizer
# (build-asan), the thread and bad-input tests under ThreadSanitizer
# (build-tsan), both with the binutils libraries instrumented too, and the
# native build's tests under valgrind. Every finding fails the run.
set -euo pipefail
cd "$(dirname "$0")/../.."
jobs=$(nproc)

export ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

# binutils' configure runs small test programs that leak by design, so the
# builds run without leak checks; the tests run with them.
echo "--- AddressSanitizer + UndefinedBehaviorSanitizer: the whole suite (build-asan)"
ASAN_OPTIONS=detect_leaks=0 cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTOLVY_SANITIZE=address,undefined -DTOLVY_BUILD_BENCH=OFF
ASAN_OPTIONS=detect_leaks=0 cmake --build build-asan
ctest --test-dir build-asan --output-on-failure --no-tests=error -j"$jobs"

echo "--- ThreadSanitizer: concurrent and nested calls, bad input (build-tsan)"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTOLVY_SANITIZE=thread -DTOLVY_BUILD_BENCH=OFF -DTOLVY_BUILD_EXAMPLES=OFF
cmake --build build-tsan --target tolvy_safety_tests
build-tsan/tests/tolvy_safety_tests --gtest_brief=1

# valgrind over the native build of 10-native.sh (uninstrumented), main
# cases and safety tests; the long concurrent test is TSan's above.
echo "--- valgrind: main, feature and safety tests (native build)"
native=${TOLVY_NATIVE_BUILD_DIR:-build}
if [ ! -x "$native/tests/tolvy_tests" ]; then
  echo "20-sanitizers: $native/tests/tolvy_tests not built; run tools/suites/10-native.sh first" >&2
  exit 1
fi
vg=(valgrind -q --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite)
"${vg[@]}" "$native/tests/tolvy_tests" --gtest_brief=1
if [ -x "$native/tests/tolvy_feature_tests" ]; then
  "${vg[@]}" "$native/tests/tolvy_feature_tests" --gtest_brief=1
fi
"${vg[@]}" "$native/tests/tolvy_safety_tests" --gtest_brief=1 \
  --gtest_filter=-Threads.ConcurrentCallsMatchSingleThreadedReference
echo "--- sanitizers and valgrind: no findings"
