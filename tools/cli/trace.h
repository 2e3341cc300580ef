// The telegram trace of --trace: one line per telegram on the line, with its
// time, direction, attempt number, kind, block check and bytes. The telegrams
// come from the simulator's transcript (--sim) or from the relay of a real
// port; both are told apart and checked here the same way.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "line/telegram.h"

namespace tavro::cli {

// What one telegram is, judged from its bytes alone.
struct TelegramKind {
  std::string name;   // "read request", "write request", "data", "response", "ack", "nack 0x15", "unframed"
  const char* check;  // "check OK", "check BAD" or "" for bytes without a block check
};

TelegramKind Describe(line::Direction direction, const std::vector<uint8_t>& bytes);

class TelegramTrace {
 public:
  explicit TelegramTrace(std::FILE* out);

  // A new data command begins: attempts count from 1 again.
  void BeginCommand();

  // Prints one telegram, stamped with the wall-clock time of `monotonic_s`
  // (a CLOCK_MONOTONIC time) as tavro-sim's trace is. Safe from any thread.
  void Print(double monotonic_s, line::Direction direction, const std::vector<uint8_t>& bytes);

 private:
  std::mutex mutex_;
  std::FILE* out_;
  int read_requests_ = 0;
  int write_requests_ = 0;
  int attempt_ = 0;
};

}  // namespace tavro::cli
