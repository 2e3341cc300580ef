#include "allocations.h"

#include <errno.h>
#include <stddef.h>

static _Thread_local int counting;
static _Thread_local unsigned counted;
static _Thread_local int refuse_next;

void CountAllocations(int on) {
  counting = on;
  counted = 0;
}

unsigned CountedAllocations(void) { return counted; }

void RefuseNextAllocation(void) { refuse_next = 1; }

#if defined(TAVRO_INTERPOSE_ALLOCATOR)

int AllocationsCounted(void) { return 1; }

void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);

/* True when this allocation is to fail. */
static int Refused(void) {
  if (counting) ++counted;
  if (!refuse_next) return 0;
  refuse_next = 0;
  errno = ENOMEM;
  return 1;
}

void* malloc(size_t size) { return Refused() ? NULL : __libc_malloc(size); }

void* calloc(size_t n, size_t size) { return Refused() ? NULL : __libc_calloc(n, size); }

void* realloc(void* p, size_t size) { return Refused() ? NULL : __libc_realloc(p, size); }

#else

int AllocationsCounted(void) { return 0; }

#endif
