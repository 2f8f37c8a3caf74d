#!/usr/bin/env bash
# cmake --install into a scratch prefix installs the plug-in and its header
# and nothing else, at PREFIX/LIBDIR/tolvy.so and PREFIX/INCLUDEDIR/tolvy.h,
# and a host that loads the installed library by its path decodes with it.
#   install_layout.sh CMAKE BUILD_DIR LIBDIR INCLUDEDIR HEADER COMMAND...
# LIBDIR and INCLUDEDIR are the build's CMAKE_INSTALL_LIBDIR and
# CMAKE_INSTALL_INCLUDEDIR, HEADER the source's include/tolvy.h, and COMMAND
# runs tolvy-dis (in a cross build: the emulator, then tolvy-dis).
set -uo pipefail
cmake=$1 build=$2 libdir=$3 includedir=$4 header=$5
shift 5
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

if ! "$cmake" --install "$build" --prefix "$prefix" >"$prefix.log" 2>&1; then
  cat "$prefix.log" >&2
  rm -f "$prefix.log"
  echo "FAIL: cmake --install failed" >&2
  exit 1
fi
rm -f "$prefix.log"

status=0
installed=$(cd "$prefix" && find . ! -type d | sort)
expected=$(printf './%s/tolvy.h\n./%s/tolvy.so\n' "$includedir" "$libdir" | sort)
if [ "$installed" != "$expected" ]; then
  printf 'FAIL: installed\n%s\nexpected\n%s\n' "$installed" "$expected" >&2
  status=1
fi
if ! cmp -s "$header" "$prefix/$includedir/tolvy.h"; then
  echo "FAIL: the installed tolvy.h differs from $header" >&2
  status=1
fi

# save %sp, -176, %sp; nop, decoded at 0x10000 by the installed library.
code="$prefix/code.bin"
printf '\x9d\xe3\xbf\x50\x01\x00\x00\x00' >"$code"
want=$(printf '   10000:\tsave  %%sp, -176, %%sp\n   10004:\tnop ')
got=$("$@" "$prefix/$libdir/tolvy.so" "$code" 10000 2>&1)
if [ "$got" != "$want" ]; then
  printf 'FAIL: the installed library decoded\n%s\nexpected\n%s\n' "$got" "$want" >&2
  status=1
fi
exit "$status"
