#!/usr/bin/env bash
# The steps of deps/CMakeLists.txt's binutils builds, one subcommand each:
#
#   binutils.sh extract TARBALL SOURCE_DIR
#       unpacks the parts of the binutils source that the opcodes library's
#       build needs (the top-level build files, bfd, opcodes, libiberty,
#       zlib, include, config, intl, libsframe, and libctf, one of whose
#       headers libsframe takes) into SOURCE_DIR, emptied first: every
#       folder but those of the tools (gas, ld, binutils, gold, ...), about
#       a third of the tarball.
#   binutils.sh configure SOURCE_DIR [VAR=VALUE...] -- [CONFIGURE ARGS...]
#       empties the current directory (the build tree) and configures it, so
#       that a new source or new flags never meet objects of the old ones.
#   binutils.sh make JOBS SHARES SHARE [MAKE ARGS...]
#       runs make with this tree's share of JOBS make jobs: the jobs are
#       split into SHARES parts, of which share 1 gets any odd one. JOBS 0
#       means as many as the build tool runs itself: the -j of the ninja or
#       make this runs under (cmake --build -jN hands it N; ninja without
#       -j runs the cores + 2), or the machine's cores when none is found.
set -euo pipefail

# The number of jobs the build tool running this was given, or nothing:
# make passes its -jN on in MAKEFLAGS (GNU make 4.2 on); ninja passes
# nothing, so its -j is read from the command line of the nearest ninja
# above this process.
parent_jobs() {
  if [[ " ${MAKEFLAGS:-} " =~ \ -j([0-9]+)\  ]]; then
    echo "${BASH_REMATCH[1]}"
    return
  fi
  local pid=$PPID args i
  while [ "$pid" -gt 1 ] && [ -r "/proc/$pid/cmdline" ]; do
    if [ "$(cat "/proc/$pid/comm")" = ninja ]; then
      mapfile -d '' args <"/proc/$pid/cmdline"
      for ((i = 1; i < ${#args[@]}; i++)); do
        case ${args[i]} in
          -j) echo "${args[i + 1]:-}"; return ;;
          -j*) echo "${args[i]#-j}"; return ;;
        esac
      done
      # ninja's own default: the cores + 2.
      echo $(($(nproc) + 2))
      return
    fi
    pid=$(awk '{ print $4 }' "/proc/$pid/stat")
  done
}

case ${1:-} in
  extract)
    tarball=$2 source=$3
    rm -rf "$source"
    mkdir -p "$source"
    # The tarball's first component is binutils-VERSION/.
    top=$(set +o pipefail; tar -tf "$tarball" | head -n 1)
    top=${top%%/*}
    tar -xf "$tarball" -C "$source" --strip-components=1 \
      --exclude="$top/"{gas,ld,binutils,gold,gprofng,gprof,cpu,elfcpp,etc,texinfo}
    ;;
  configure)
    source=$2
    shift 2
    env_vars=()
    while [ "$#" -gt 0 ] && [ "$1" != -- ]; do
      env_vars+=("$1")
      shift
    done
    shift
    find . -mindepth 1 -delete
    env "${env_vars[@]}" "$source/configure" "$@"
    ;;
  make)
    jobs=$2 shares=$3 share=$4
    shift 4
    if ! [ "$jobs" -gt 0 ] 2>/dev/null; then
      jobs=$(parent_jobs)
      if ! [ "${jobs:-0}" -gt 0 ] 2>/dev/null; then
        jobs=$(nproc)
      fi
    fi
    mine=$((jobs / shares))
    if [ "$share" = 1 ]; then
      mine=$((mine + jobs % shares))
    fi
    if [ "$mine" -lt 1 ]; then
      mine=1
    fi
    echo "binutils.sh: make -j$mine (share $share of $shares of $jobs jobs)"
    exec make -j"$mine" "$@"
    ;;
  *)
    echo "usage: binutils.sh extract|configure|make ..." >&2
    exit 2
    ;;
esac
