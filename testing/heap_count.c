/*
 * Counts heap calls made anywhere in the process (the test's or the
 * benchmark's), the plug-in and the opcodes library included: these definitions interpose the C library's allocator for every
 * object in the process, and forward to it.
 */
#include <errno.h>
#include <stddef.h>

#include "heap_count.h"

extern void *__libc_malloc(size_t size);
extern void *__libc_calloc(size_t count, size_t size);
extern void *__libc_realloc(void *pointer, size_t size);
extern void *__libc_memalign(size_t alignment, size_t size);
extern void __libc_free(void *pointer);

static unsigned long heap_calls;

unsigned long heap_call_count(void) { return __atomic_load_n(&heap_calls, __ATOMIC_RELAXED); }

static void count(void) { __atomic_add_fetch(&heap_calls, 1, __ATOMIC_RELAXED); }

void *malloc(size_t size) {
  count();
  return __libc_malloc(size);
}

void *calloc(size_t count_, size_t size) {
  count();
  return __libc_calloc(count_, size);
}

void *realloc(void *pointer, size_t size) {
  count();
  return __libc_realloc(pointer, size);
}

void free(void *pointer) {
  if (pointer == NULL) return;
  count();
  __libc_free(pointer);
}

void *memalign(size_t alignment, size_t size) {
  count();
  return __libc_memalign(alignment, size);
}

void *aligned_alloc(size_t alignment, size_t size) {
  count();
  return __libc_memalign(alignment, size);
}

int posix_memalign(void **out, size_t alignment, size_t size) {
  count();
  void *p = __libc_memalign(alignment, size);
  if (p == NULL) return ENOMEM;
  *out = p;
  return 0;
}
