#include "line/trace_time.h"

#include <cstdio>
#include <ctime>

namespace tavro::line {
namespace {

double Seconds(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace

double MonotonicSeconds() { return Seconds(CLOCK_MONOTONIC); }

double WallMinusMonotonicSeconds() { return Seconds(CLOCK_REALTIME) - Seconds(CLOCK_MONOTONIC); }

std::string TraceTime(double monotonic_s) {
  // Measured at each call, so that a wall clock set meanwhile is followed.
  const double wall = monotonic_s + WallMinusMonotonicSeconds();
  auto seconds = static_cast<std::time_t>(wall);
  auto micros = static_cast<long>((wall - static_cast<double>(seconds)) * 1e6 + 0.5);
  if (micros >= 1000000) {
    ++seconds;
    micros -= 1000000;
  }
  std::tm local{};
  localtime_r(&seconds, &local);
  char clock[16];
  std::strftime(clock, sizeof clock, "%H:%M:%S", &local);
  char text[48];
  std::snprintf(text, sizeof text, "%s.%06ld", clock, micros);
  return text;
}

}  // namespace tavro::line
