// A reference of the read and write transactions as seen from the line: given
// the answers the line gives to each telegram, it works out every telegram
// the driver must send, the purges, the log lines, the result and the value
// buffer afterwards. The reply fuzzer holds the driver to it.
#pragma once

#include <tavro/kov.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "fuzz_log.h"

namespace tavro::fuzz {

enum class WriteOutcome { kWritten, kFailed, kShort };

// The line's answer to one telegram: what the write call does and the bytes
// that become readable after it.
struct Answer {
  WriteOutcome outcome = WriteOutcome::kWritten;
  std::vector<uint8_t> reply;
};

struct Operation {
  int32_t command;  // KOV_SINGLE_READ, KOV_BLOCK_READ, KOV_SINGLE_WRITE or KOV_BLOCK_WRITE
  uint8_t model;    // 0 or 1
  AddressDescriptor descriptor;
  int32_t kind;
  int32_t count;
  std::string text;
};

struct Expected {
  int32_t result = 0;
  std::vector<std::vector<uint8_t>> telegrams;  // every write call, failed ones included
  int purges = 0;                               // before attempts 2 to 6
  int discards = 0;                             // of stale input, before a transaction's first attempt
  int quiet_waits = 0;                          // after each failed attempt, and after a success that followed one
  std::vector<Line> lines;
  int32_t count_after = 0;
};

// Runs the operation against `answers` (telegrams beyond them get silence) on
// `buffer`, the value buffer, which it changes as the driver must.
Expected RunReference(const Operation& operation, const std::vector<Answer>& answers, std::vector<uint8_t>& buffer);

}  // namespace tavro::fuzz
