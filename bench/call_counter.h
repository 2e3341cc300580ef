/* Counts the system calls and heap allocations that the calling thread makes
 * while counting is on. Built only where the executable can interpose the C
 * library (a plain Linux build); elsewhere the counters stay at 0. */
#ifndef TAVRO_BENCH_CALL_COUNTER_H
#define TAVRO_BENCH_CALL_COUNTER_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct CallCounts {
  long write, read, poll, ioctl, other, allocations;
} CallCounts;

void CountCalls(int on);
CallCounts CountedCalls(void);

#ifdef __cplusplus
}
#endif

#endif
