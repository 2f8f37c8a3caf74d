#!/usr/bin/env bash
# The x86-64 test suite under AddressSanitizer + UndefinedBehaviorSanitizer
# (build-asan), the thread and bad-input tests under ThreadSanitizer
# (build-tsan), both with the binutils libraries instrumented too, and the
# native build's tests under valgrind. Every finding fails the run, and so
# does a run that hangs. Builds all it needs, so it runs alone too.
# TOLVY_ASAN_BUILD_DIR, TOLVY_TSAN_BUILD_DIR and TOLVY_NATIVE_BUILD_DIR (the
# one of 10-native.sh, shared with it) set the build directories.
set -euo pipefail
cd "$(dirname "$0")/../.."
jobs=$(nproc)
asan=${TOLVY_ASAN_BUILD_DIR:-build-asan}
tsan=${TOLVY_TSAN_BUILD_DIR:-build-tsan}

export ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

# The direct runs below have no ctest TIMEOUT over them: each runs under
# timeout(1), with a limit far above its usual time (about 10 s under TSan,
# a second or two under valgrind), so that a deadlock fails the suite instead
# of stalling it.
#   limited SECONDS WHAT COMMAND...
limited() {
  local limit=$1 what=$2 status=0
  shift 2
  timeout -k 10 "$limit" "$@" || status=$?
  if [ "$status" = 124 ] || [ "$status" = 137 ]; then
    echo "20-sanitizers: $what did not finish within $limit s; killed" >&2
  fi
  return "$status"
}

# binutils' configure runs small test programs that leak by design, so the
# builds run without leak checks; the tests run with them.
echo "--- AddressSanitizer + UndefinedBehaviorSanitizer: the whole suite ($asan)"
ASAN_OPTIONS=detect_leaks=0 cmake -S . -B "$asan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTOLVY_SANITIZE=address,undefined -DTOLVY_BUILD_BENCH=OFF
ASAN_OPTIONS=detect_leaks=0 cmake --build "$asan"
# strict_string_checks makes each strchr check the whole rest of its string
# first, which over the megabyte options string of one test (an item every
# five bytes) turns linear parsing quadratic: 84 s against 0.1 s without it,
# past the safety tests' 60 s limit. That test runs without the flag.
megabyte=BadInput.MegabyteOptionsString
ctest --test-dir "$asan" --output-on-failure --no-tests=error -j"$jobs" -E "^$megabyte\$"
echo "asan: $megabyte without strict_string_checks (quadratic with it over its megabyte string)"
ASAN_OPTIONS=${ASAN_OPTIONS/:strict_string_checks=1/} \
  ctest --test-dir "$asan" --output-on-failure --no-tests=error -R "^$megabyte\$"

echo "--- ThreadSanitizer: concurrent and nested calls, bad input, forks ($tsan)"
# Only the safety and fork tests: no arc-elf tree, so the SPARC one gets all
# the jobs.
cmake -S . -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTOLVY_SANITIZE=thread -DTOLVY_BUILD_BENCH=OFF -DTOLVY_BUILD_EXAMPLES=OFF \
  -DTOLVY_BUILD_NOSPARC=OFF
cmake --build "$tsan" --target tolvy_safety_tests tolvy_fork_tests tolvy_fork_host_tests
for test in tolvy_safety_tests tolvy_fork_tests tolvy_fork_host_tests; do
  limited 300 "$test under ThreadSanitizer" "$tsan/tests/$test" --gtest_brief=1
done

# valgrind over the native build of 10-native.sh (uninstrumented; built
# here when this suite runs alone), main cases and safety tests; the long
# concurrent test is TSan's above. Tests that need a process of their own
# run in a forked child, which valgrind follows by itself.
echo "--- valgrind: main, feature and safety tests (native build)"
native=${TOLVY_NATIVE_BUILD_DIR:-build}
cmake -S . -B "$native" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$native" --target tolvy_tests tolvy_feature_tests tolvy_safety_tests
# vg BINARY [ARGS...]: one test binary under valgrind, within 120 s.
vg() {
  limited 120 "valgrind ${1##*/} ${*:2}" \
    valgrind -q --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite \
    "$1" --gtest_brief=1 "${@:2}"
}
vg "$native/tests/tolvy_tests"
vg "$native/tests/tolvy_feature_tests"
echo "valgrind: tolvy_safety_tests without Threads.ConcurrentCallsMatchSingleThreadedReference" \
     "(about 45 s under valgrind; ThreadSanitizer runs it above)"
vg "$native/tests/tolvy_safety_tests" --gtest_filter=-Threads.ConcurrentCallsMatchSingleThreadedReference
echo "--- sanitizers and valgrind: no findings"
