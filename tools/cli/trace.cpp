#include "cli/trace.h"

#include <cstdio>

#include "line/telegram.h"
#include "line/trace_time.h"

namespace tavro::cli {

TelegramKind Describe(line::Direction direction, const std::vector<uint8_t>& bytes) {
  if (bytes.empty()) return {"unframed", ""};
  if (direction == line::Direction::kFromPlc && bytes.size() == 1) {
    if (bytes[0] == line::kAck) return {"ack", ""};
    char name[16];
    std::snprintf(name, sizeof name, "nack 0x%02X", bytes[0]);
    return {name, ""};
  }
  const char* check = line::CheckHolds(bytes) ? "check OK" : "check BAD";
  if (direction == line::Direction::kFromPlc) {
    if (bytes.size() >= line::kDataOverhead && bytes[0] == line::kLead &&
        static_cast<size_t>(bytes[3]) + line::kDataOverhead == bytes.size()) {
      return {"response", check};
    }
    return {"unframed", ""};
  }
  const line::TelegramLength length = line::ToPlcLength(bytes);
  if (length.verdict != line::TelegramLength::Verdict::kKnown || length.bytes != bytes.size()) {
    return {"unframed", ""};
  }
  switch (bytes[2]) {
    case line::kReadRequest:
      return {"read request", check};
    case line::kWriteRequest:
      return {"write request", check};
    default:
      return {"data", check};
  }
}

TelegramTrace::TelegramTrace(std::FILE* out) : out_(out) {}

void TelegramTrace::BeginCommand() {
  std::lock_guard lock(mutex_);
  read_requests_ = 0;
  write_requests_ = 0;
  attempt_ = 0;
}

void TelegramTrace::Print(double monotonic_s, line::Direction direction, const std::vector<uint8_t>& bytes) {
  const TelegramKind kind = Describe(direction, bytes);
  std::lock_guard lock(mutex_);
  // Every attempt starts with one request; a bit write's inner read counts
  // its own attempts before the write's.
  if (kind.name == "read request") attempt_ = ++read_requests_;
  if (kind.name == "write request") attempt_ = ++write_requests_;

  std::fprintf(out_, "%s %s PLC  attempt %d  %-13s %-9s  %s\n", line::TraceTime(monotonic_s).c_str(),
               direction == line::Direction::kToPlc ? ">>" : "<<", attempt_ == 0 ? 1 : attempt_, kind.name.c_str(),
               kind.check, line::Hex(bytes).c_str());
  std::fflush(out_);
}

}  // namespace tavro::cli
