/* The number of heap calls (allocations and frees) made so far in the
   process; heap_count.c interposes the allocator to count them. */
#ifndef TOLVY_HEAP_COUNT_H
#define TOLVY_HEAP_COUNT_H

#ifdef __cplusplus
extern "C" {
#endif

unsigned long heap_call_count(void);

#ifdef __cplusplus
}
#endif

#endif
