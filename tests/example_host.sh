#!/usr/bin/env bash
# The example host, tolvy-dis, on three instructions: each good START decodes
# them at that address; each bad one is refused with a message naming START
# and exit status 2, before anything is decoded.
#   example_host.sh PLUGIN COMMAND...
# COMMAND runs tolvy-dis (in a cross build: the emulator, then tolvy-dis).
set -uo pipefail
plugin=$1
shift
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# save %sp, -176, %sp; call .+12; nop
code="$work/code.bin"
printf '\x9d\xe3\xbf\x50\x40\x00\x00\x03\x01\x00\x00\x00' >"$code"

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# START, then the three lines it must print (tab after the address).
good=(
  "10000|   10000:	save  %sp, -176, %sp|   10004:	call  0x0000000000010010|   10008:	nop "
  "0x10000|   10000:	save  %sp, -176, %sp|   10004:	call  0x0000000000010010|   10008:	nop "
  "0XaBc0|    abc0:	save  %sp, -176, %sp|    abc4:	call  0x000000000000abd0|    abc8:	nop "
  # The last instruction ends at the top of the address space.
  "fffffffffffffff4|fffffffffffffff4:	save  %sp, -176, %sp|fffffffffffffff8:	call  0x0000000000000004|fffffffffffffffc:	nop "
)
for entry in "${good[@]}"; do
  start=${entry%%|*}
  expected=$(tr '|' '\n' <<<"${entry#*|}")
  out=$("$@" "$plugin" "$code" "$start" 2>"$work/err")
  status=$?
  [ "$status" = 0 ] || fail "START '$start': exit $status, stderr: $(cat "$work/err")"
  [ "$out" = "$expected" ] || fail "START '$start': printed
$out
expected
$expected"
done

# Not a hexadecimal address: empty, prefix alone, junk, trailing junk, a
# sign, a blank, and one digit more than 64 bits hold.
bad=("" "zzz" "0x" "10000zz" "0x10000 " " 10000" "-1" "+10" "0x-1" "10000000000000000")
for start in "${bad[@]}"; do
  out=$("$@" "$plugin" "$code" "$start" 2>"$work/err")
  status=$?
  [ "$status" = 2 ] || fail "START '$start': exit $status, expected 2"
  [ -z "$out" ] || fail "START '$start': printed '$out'"
  grep -qF "tolvy-dis: START must be a hexadecimal address (0x optional), not '$start'" "$work/err" ||
    fail "START '$start': stderr was '$(cat "$work/err")'"
done

# A good START from which the file runs past the top of the address space.
out=$("$@" "$plugin" "$code" fffffffffffffff8 2>"$work/err")
status=$?
[ "$status" = 2 ] && [ -z "$out" ] && grep -q 'runs past the top of the address space' "$work/err" ||
  fail "START fffffffffffffff8: exit $status, printed '$out', stderr '$(cat "$work/err")'"

if [ "$failures" != 0 ]; then
  echo "example host: $failures failed" >&2
  exit 1
fi
echo "example host: ${#good[@]} good and $((${#bad[@]} + 1)) bad starts as expected"
