# What the tests and the fuzz harness share (testing/):
#   tolvy_testing          an interface library that puts testing/ (and the
#                          generated sparc_machines.h) on the include path:
#                          format_text.h, heap_count.h;
#   TOLVY_HEAP_COUNT_SOURCE heap_count.c, the allocator counter, compiled into
#                          an executable of its own (it replaces malloc and
#                          friends for the whole process);
#   TOLVY_SPARC_MACHINES   the machine names of sparc-machines.txt, a list;
#                          sparc_machines.h has them as the C initialiser list
#                          TOLVY_SPARC_MACHINE_NAMES.
set(testing_dir "${CMAKE_CURRENT_LIST_DIR}")
set(TOLVY_HEAP_COUNT_SOURCE "${testing_dir}/heap_count.c")

set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${testing_dir}/sparc-machines.txt")
file(STRINGS "${testing_dir}/sparc-machines.txt" TOLVY_SPARC_MACHINES REGEX "^[^#]")
list(TRANSFORM TOLVY_SPARC_MACHINES PREPEND "\"" OUTPUT_VARIABLE quoted)
list(TRANSFORM quoted APPEND "\"")
list(JOIN quoted ", " machine_names)
file(CONFIGURE OUTPUT "${CMAKE_BINARY_DIR}/testing/sparc_machines.h" CONTENT
"// Written by testing/testing.cmake from testing/sparc-machines.txt.
#define TOLVY_SPARC_MACHINE_NAMES ${machine_names}
" @ONLY)

add_library(tolvy_testing INTERFACE)
target_include_directories(tolvy_testing INTERFACE "${testing_dir}" "${CMAKE_BINARY_DIR}/testing")
