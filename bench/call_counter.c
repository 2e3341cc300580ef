/* The C library entry points that a serial exchange could reach, interposed:
 * the executable exports them (see CMakeLists.txt), so the loaded module
 * binds to these, which count and pass on to the C library. Only the thread
 * that switched counting on is counted, never the simulator's. */
#define _GNU_SOURCE
#include "call_counter.h"

#include <dlfcn.h>
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stddef.h>
#include <sys/types.h>
#include <time.h>

/* One flag per thread, so only the thread that called CountCalls(1) adds to the counts; every
   other thread, the simulator's included, sees its own 0. */
static _Thread_local int counting;
/* Kept per thread and never reset here: the counts add up across every span with counting on, so a
   caller takes the difference of two CountedCalls snapshots. */
static _Thread_local CallCounts counts;

void CountCalls(int on) { counting = on; }
CallCounts CountedCalls(void) { return counts; }

#if defined(TAVRO_BENCH_COUNT_CALLS)

/* The allocators call these directly rather than looking up the next definition through REAL. */
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);

void* malloc(size_t size) {
  if (counting) ++counts.allocations;
  return __libc_malloc(size);
}

void* calloc(size_t n, size_t size) {
  if (counting) ++counts.allocations;
  return __libc_calloc(n, size);
}

/* Every realloc counts as one allocation, whether it grows, shrinks or frees the block. */
void* realloc(void* p, size_t size) {
  if (counting) ++counts.allocations;
  return __libc_realloc(p, size);
}

/* Turns a null result into ENOMEM, since posix_memalign reports its error as the return value. */
int posix_memalign(void** out, size_t alignment, size_t size) {
  if (counting) ++counts.allocations;
  *out = __libc_memalign(alignment, size);
  return *out != NULL ? 0 : ENOMEM;
}

void* aligned_alloc(size_t alignment, size_t size) {
  if (counting) ++counts.allocations;
  return __libc_memalign(alignment, size);
}

/* Declares a function-local pointer with the wrapped function's type and looks it up on first use
   with RTLD_NEXT, which finds the next definition after this executable's, the C library's. */
#define REAL(name)               \
  static __typeof__(&name) real; \
  if (real == NULL) real = (__typeof__(&name))dlsym(RTLD_NEXT, #name)

ssize_t write(int fd, const void* bytes, size_t n) {
  REAL(write);
  if (counting) ++counts.write;
  return real(fd, bytes, n);
}

ssize_t read(int fd, void* bytes, size_t n) {
  REAL(read);
  if (counting) ++counts.read;
  return real(fd, bytes, n);
}

/* The fortified read goes through the wrapped read, so it is counted there once. */
ssize_t __read_chk(int fd, void* bytes, size_t n, size_t room) {
  (void)room;
  return read(fd, bytes, n);
}

int poll(struct pollfd* fds, nfds_t n, int timeout) {
  REAL(poll);
  if (counting) ++counts.poll;
  return real(fds, n, timeout);
}

int __poll_chk(struct pollfd* fds, nfds_t n, int timeout, size_t room) {
  (void)room;
  return poll(fds, n, timeout);
}

/* Counted under poll, together with plain poll. */
int ppoll(struct pollfd* fds, nfds_t n, const struct timespec* timeout, const sigset_t* mask) {
  REAL(ppoll);
  if (counting) ++counts.poll;
  return real(fds, n, timeout, mask);
}

/* A variadic call can't be passed on as it is: one pointer-sized argument after the request is
   read out and handed to the real ioctl. */
int ioctl(int fd, unsigned long request, ...) {
  REAL(ioctl);
  va_list args;
  va_start(args, request);
  void* arg = va_arg(args, void*);
  va_end(args);
  if (counting) ++counts.ioctl;
  return real(fd, request, arg);
}

/* Draining, flushing and the sleep calls all go under other. */
int tcdrain(int fd) {
  REAL(tcdrain);
  if (counting) ++counts.other;
  return real(fd);
}

int tcflush(int fd, int queue) {
  REAL(tcflush);
  if (counting) ++counts.other;
  return real(fd, queue);
}

int nanosleep(const struct timespec* t, struct timespec* left) {
  REAL(nanosleep);
  if (counting) ++counts.other;
  return real(t, left);
}

int clock_nanosleep(clockid_t clock, int flags, const struct timespec* t, struct timespec* left) {
  REAL(clock_nanosleep);
  if (counting) ++counts.other;
  return real(clock, flags, t, left);
}

int usleep(useconds_t us) {
  REAL(usleep);
  if (counting) ++counts.other;
  return real(us);
}

#endif
