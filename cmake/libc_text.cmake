# The sparc64 binutils, and the .text of the SPARC library TOLVY_LIBC (the
# sparc64 C library) cut out once per build for everything that decodes it:
# the objdump comparison (tests/), the benchmark (bench/) and tools/demo.sh.
#
# Found here: TOLVY_SPARC_OBJDUMP, TOLVY_SPARC_OBJCOPY, TOLVY_SPARC_AS
# (sparc64-linux-gnu-objdump, -objcopy, -as).
#
# Targets, built only when something asks for them:
#   tolvy_libc_text     writes ${TOLVY_LIBC_TEXT}, the bytes of the
#                       library's .text, and ${TOLVY_LIBC_TEXT_START}, a file
#                       holding the section's address (hexadecimal, no 0x);
#   tolvy_libc_objdump  writes ${TOLVY_LIBC_DISASSEMBLY}, the output of
#                       `objdump -d -j .text` on the library.
# The files lie in the build tree's libc-text/ folder.
#
# tolvy_require_sparc_tools(WHAT) stops configuring with a message naming
# WHAT, the packages and the switch that leaves WHAT out, when the library or
# one of the tools is missing. A user of the targets calls it first.

find_program(TOLVY_SPARC_OBJDUMP sparc64-linux-gnu-objdump)
find_program(TOLVY_SPARC_OBJCOPY sparc64-linux-gnu-objcopy)
find_program(TOLVY_SPARC_AS sparc64-linux-gnu-as)

set(libc_text_dir "${CMAKE_BINARY_DIR}/libc-text")
set(TOLVY_LIBC_TEXT "${libc_text_dir}/libc-text.bin")
set(TOLVY_LIBC_TEXT_START "${libc_text_dir}/libc-text.start")
set(TOLVY_LIBC_DISASSEMBLY "${libc_text_dir}/libc-text.dis")

# tolvy_require_sparc_tools(WHAT [SWITCH]): SWITCH is the option that leaves
# WHAT out (default TOLVY_OBJDUMP_TESTS).
function(tolvy_require_sparc_tools what)
  set(switch TOLVY_OBJDUMP_TESTS)
  if(ARGC GREATER 1)
    set(switch "${ARGV1}")
  endif()
  set(missing "")
  foreach(need TOLVY_LIBC TOLVY_SPARC_OBJDUMP TOLVY_SPARC_OBJCOPY TOLVY_SPARC_AS)
    if(NOT EXISTS "${${need}}")
      string(APPEND missing " ${need}=${${need}}")
    endif()
  endforeach()
  if(missing)
    message(FATAL_ERROR "${what} need the sparc64 C library (Debian: libc6-sparc64-cross) "
      "and sparc64-linux-gnu-objdump, -objcopy and -as (binutils-sparc64-linux-gnu); "
      "not found:${missing}. Install them, or configure with -D${switch}=OFF to build "
      "without them.")
  endif()
endfunction()

if(EXISTS "${TOLVY_LIBC}" AND TOLVY_SPARC_OBJDUMP AND TOLVY_SPARC_OBJCOPY)
  add_custom_command(OUTPUT "${TOLVY_LIBC_TEXT}" "${TOLVY_LIBC_TEXT_START}"
    COMMAND "${TOLVY_SPARC_OBJCOPY}" -O binary --only-section=.text "${TOLVY_LIBC}"
            "${TOLVY_LIBC_TEXT}"
    COMMAND sh -c "\"$0\" -h \"$1\" | awk '$2 == \".text\" { print $4 }' > \"$2\""
            "${TOLVY_SPARC_OBJDUMP}" "${TOLVY_LIBC}" "${TOLVY_LIBC_TEXT_START}"
    DEPENDS "${TOLVY_LIBC}"
    VERBATIM
    COMMENT "Cutting the .text out of ${TOLVY_LIBC}")
  add_custom_target(tolvy_libc_text DEPENDS "${TOLVY_LIBC_TEXT}" "${TOLVY_LIBC_TEXT_START}")

  add_custom_command(OUTPUT "${TOLVY_LIBC_DISASSEMBLY}"
    COMMAND sh -c "\"$0\" -d -j .text \"$1\" > \"$2\""
            "${TOLVY_SPARC_OBJDUMP}" "${TOLVY_LIBC}" "${TOLVY_LIBC_DISASSEMBLY}"
    DEPENDS "${TOLVY_LIBC}"
    VERBATIM
    COMMENT "Disassembling ${TOLVY_LIBC} with objdump")
  add_custom_target(tolvy_libc_objdump DEPENDS "${TOLVY_LIBC_DISASSEMBLY}")
endif()
