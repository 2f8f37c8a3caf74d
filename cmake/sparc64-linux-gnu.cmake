# Cross build for Linux on 64-bit SPARC with Debian's cross toolchain
# (g++-sparc64-linux-gnu, libc6-dev-sparc64-cross). Tests run through
# user-mode emulation (qemu-user): ctest, and gtest's test discovery, start
# every sparc64 binary as `qemu-sparc64 -L /usr/sparc64-linux-gnu <binary>`,
# since no binfmt handler is assumed.
#
#   cmake -S . -B build-sparc64 -DCMAKE_TOOLCHAIN_FILE=cmake/sparc64-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR sparc64)

set(TOLVY_CROSS_TRIPLET sparc64-linux-gnu)
set(TOLVY_CROSS_SYSROOT /usr/${TOLVY_CROSS_TRIPLET})

set(CMAKE_C_COMPILER ${TOLVY_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${TOLVY_CROSS_TRIPLET}-g++)

# Libraries and headers come from the cross sysroot only, never from the
# x86-64 system (libgtest-dev, zstd, ...); programs are the build machine's.
set(CMAKE_FIND_ROOT_PATH ${TOLVY_CROSS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Debian's native gcc links with --as-needed by default, its cross compilers
# do not: without it the libraries CMake adds for C++ objects (libstdc++,
# libm) would be recorded as needed by tolvy.so although nothing uses them.
set(CMAKE_SHARED_LINKER_FLAGS_INIT -Wl,--as-needed)
set(CMAKE_MODULE_LINKER_FLAGS_INIT -Wl,--as-needed)
set(CMAKE_EXE_LINKER_FLAGS_INIT -Wl,--as-needed)

find_program(TOLVY_QEMU_SPARC64 qemu-sparc64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${TOLVY_QEMU_SPARC64};-L;${TOLVY_CROSS_SYSROOT})
