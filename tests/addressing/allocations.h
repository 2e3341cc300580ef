/* The C library's allocator, interposed: the test executable exports malloc,
 * calloc and realloc, so the loaded module binds to these. They count the
 * allocations of the thread that switched counting on and can refuse one. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* Whether this build interposes the allocator (not under a sanitizer, which
 * brings its own). */
int AllocationsCounted(void);
void CountAllocations(int on);
unsigned CountedAllocations(void);
/* The next allocation on this thread returns null. */
void RefuseNextAllocation(void);

#ifdef __cplusplus
}
#endif
