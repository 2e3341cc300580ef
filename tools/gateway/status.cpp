/*
 * Counts a round under the first bound it fits; rounds over 30 s only raise count and sum.
 */
#include "gateway/status.h"

namespace tavro::gateway {

void RoundTimes::Add(std::chrono::microseconds took) {
  const double seconds = static_cast<double>(took.count()) / 1e6;
  for (size_t i = 0; i < kBoundsSeconds.size(); ++i) {
    if (seconds <= kBoundsSeconds[i]) {
      ++within[i];
      break;
    }
  }
  ++count;
  sum_seconds += seconds;
}

}  // namespace tavro::gateway
