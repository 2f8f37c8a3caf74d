#!/usr/bin/env bash
# The plug-in's link contract, read from the ELF file with the build's own
# binutils tools (sparc64-linux-gnu-readelf and -nm in the cross build):
# libc.so.6 is the only library it needs at run time, and it exports exactly
# its four names.
#   link_contract.sh READELF NM PLUGIN
set -euo pipefail
if [ $# != 3 ]; then
  echo "usage: link_contract.sh READELF NM PLUGIN" >&2
  exit 2
fi
readelf=$1 nm=$2 so=$3

dynamic=$("$readelf" -d "$so")
needed=$(sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' <<<"$dynamic" | tr '\n' ' ')
exported=$("$nm" -D --defined-only "$so" | awk '{print $NF}' | LC_ALL=C sort | tr '\n' ' ')
expected="decode_func_address decode_func_virtual_address decode_instructions decode_instructions_virtual "

status=0
if [ "$needed" != "libc.so.6 " ]; then
  echo "$so needs [${needed% }], expected [libc.so.6]" >&2
  status=1
fi
if [ "$exported" != "$expected" ]; then
  echo "$so exports [${exported% }], expected [${expected% }]" >&2
  status=1
fi
if [ "$status" = 0 ]; then
  echo "$so: needs [${needed% }], exports [${exported% }]"
fi
exit "$status"
