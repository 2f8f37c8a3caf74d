/* Moved to testing/heap_count.c (TOLVY_HEAP_COUNT_SOURCE). This file stays
   only while bench/ still compiles it by this path; remove it then. */
#include "../testing/heap_count.c"
