// The host's `err` as the fuzzers provide it: every line is formatted with
// vsnprintf into a fixed buffer (so a format that does not fit its arguments
// shows under the sanitizers) and kept for the run's invariants.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace tavro::fuzz {

struct Line {
  int32_t level;
  std::string text;
};

// The lines logged since the last ClearLog().
const std::vector<Line>& Logged();
void ClearLog();

// Aborts the run with a message when `condition` is false, so that libFuzzer
// keeps the input that broke an invariant.
#define FUZZ_CHECK(condition, ...)                                  \
  do {                                                              \
    if (!(condition)) {                                             \
      std::fprintf(stderr, "invariant broken: %s\n  ", #condition); \
      std::fprintf(stderr, __VA_ARGS__);                            \
      std::fprintf(stderr, "\n");                                   \
      std::abort();                                                 \
    }                                                               \
  } while (0)

}  // namespace tavro::fuzz
