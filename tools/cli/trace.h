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

namespace tavro::cli {

enum class Direction { kToPlc, kFromPlc };

// What one telegram is, judged from its bytes alone.
struct TelegramKind {
  std::string name;     // "read request", "write request", "data", "response", "ack", "nack 0x15", "unframed"
  const char* check;    // "check OK", "check BAD" or "" for bytes without a block check
};

TelegramKind Describe(Direction direction, const std::vector<uint8_t>& bytes);

// The number of bytes a reply to `request` has on the line: L + 5 for a read
// request, 1 for a write request or a data telegram, 0 when unknown.
size_t ReplyLength(const std::vector<uint8_t>& request);

// The length of a telegram to the PLC whose first bytes are `head`, or 0
// while it cannot be told yet (or never can).
size_t RequestLength(const std::vector<uint8_t>& head);

class TelegramTrace {
 public:
  explicit TelegramTrace(std::FILE* out);

  // A new data command begins: attempts count from 1 again.
  void BeginCommand();

  // Prints one telegram; `monotonic_s` is a CLOCK_MONOTONIC time. Safe from
  // any thread.
  void Print(double monotonic_s, Direction direction, const std::vector<uint8_t>& bytes);

 private:
  std::mutex mutex_;
  std::FILE* out_;
  double wall_minus_monotonic_;
  int read_requests_ = 0;
  int write_requests_ = 0;
  int attempt_ = 0;
};

double MonotonicSeconds();

}  // namespace tavro::cli
