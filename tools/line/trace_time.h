// The time stamp of a telegram in the traces of both tools: the local
// wall-clock time "14:09:43.847123", so that a line traced by tavro and by
// tavro-sim, or beside a plant's own logs, can be laid side by side.
#pragma once

#include <string>

namespace tavro::line {

// CLOCK_MONOTONIC now, in seconds: the clock the telegrams are stamped with.
double MonotonicSeconds();

// The wall clock's lead over CLOCK_MONOTONIC now, in seconds: what turns a
// CLOCK_MONOTONIC time into a wall-clock one.
double WallMinusMonotonicSeconds();

// "HH:MM:SS.uuuuuu" in local time for a CLOCK_MONOTONIC time of the past
// moments (taken with MonotonicSeconds or clock_gettime).
std::string TraceTime(double monotonic_s);

}  // namespace tavro::line
