#include "cli/trace.h"

#include <cstdio>
#include <ctime>

#include "line/telegram.h"

namespace tavro::cli {
namespace {

double Seconds(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace

double MonotonicSeconds() { return Seconds(CLOCK_MONOTONIC); }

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
    case line::kReadRequest: return {"read request", check};
    case line::kWriteRequest: return {"write request", check};
    default: return {"data", check};
  }
}

TelegramTrace::TelegramTrace(std::FILE* out)
    : out_(out), wall_minus_monotonic_(Seconds(CLOCK_REALTIME) - Seconds(CLOCK_MONOTONIC)) {}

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

  const double wall = monotonic_s + wall_minus_monotonic_;
  const auto seconds = static_cast<std::time_t>(wall);
  const auto micros = static_cast<long>((wall - static_cast<double>(seconds)) * 1e6);
  std::tm local{};
  localtime_r(&seconds, &local);
  char clock[16];
  std::strftime(clock, sizeof clock, "%H:%M:%S", &local);
  std::fprintf(out_, "%s.%06ld %s PLC  attempt %d  %-13s %-9s  %s\n", clock, micros,
               direction == line::Direction::kToPlc ? ">>" : "<<", attempt_ == 0 ? 1 : attempt_, kind.name.c_str(),
               kind.check, line::Hex(bytes).c_str());
  std::fflush(out_);
}

}  // namespace tavro::cli
