#include "cli/trace.h"

#include <ctime>

#include "sim/simulator.h"

namespace tavro::cli {
namespace {

constexpr uint8_t kLead = 0x0C;
constexpr uint8_t kReadRequest = 0x82;
constexpr uint8_t kWriteRequest = 0x83;
constexpr uint8_t kDataTelegram = 0x14;
constexpr uint8_t kAck = 0x06;
constexpr size_t kRequestLength = 8;

double Seconds(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Exclusive-or of bytes 1 to n-2, compared with the last byte.
bool CheckHolds(const std::vector<uint8_t>& bytes) {
  uint8_t check = 0;
  for (size_t i = 1; i + 1 < bytes.size(); ++i) check ^= bytes[i];
  return check == bytes.back();
}

}  // namespace

double MonotonicSeconds() { return Seconds(CLOCK_MONOTONIC); }

size_t RequestLength(const std::vector<uint8_t>& head) {
  if (head.size() < 3 || head[0] != kLead) return 0;
  if (head[2] == kReadRequest || head[2] == kWriteRequest) return kRequestLength;
  if (head[2] == kDataTelegram && head.size() >= 4) return static_cast<size_t>(head[3]) + 5;
  return 0;
}

size_t ReplyLength(const std::vector<uint8_t>& request) {
  if (request.size() < 3 || request[0] != kLead) return 0;
  if (request[2] == kWriteRequest || request[2] == kDataTelegram) return 1;
  if (request[2] != kReadRequest || request.size() < 7) return 0;
  const unsigned start = (request[3] << 8) | request[4];
  const unsigned end = (request[5] << 8) | request[6];
  return static_cast<size_t>((end - start) & 0xFFFF) + 1 + 5;
}

TelegramKind Describe(Direction direction, const std::vector<uint8_t>& bytes) {
  if (bytes.empty()) return {"unframed", ""};
  if (direction == Direction::kFromPlc && bytes.size() == 1) {
    if (bytes[0] == kAck) return {"ack", ""};
    char name[16];
    std::snprintf(name, sizeof name, "nack 0x%02X", bytes[0]);
    return {name, ""};
  }
  const char* check = CheckHolds(bytes) ? "check OK" : "check BAD";
  if (direction == Direction::kFromPlc) {
    if (bytes.size() >= 5 && bytes[0] == kLead && static_cast<size_t>(bytes[3]) + 5 == bytes.size()) {
      return {"response", check};
    }
    return {"unframed", ""};
  }
  if (RequestLength(bytes) != bytes.size()) return {"unframed", ""};
  switch (bytes[2]) {
    case kReadRequest: return {"read request", check};
    case kWriteRequest: return {"write request", check};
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

void TelegramTrace::Print(double monotonic_s, Direction direction, const std::vector<uint8_t>& bytes) {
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
               direction == Direction::kToPlc ? ">>" : "<<", attempt_ == 0 ? 1 : attempt_, kind.name.c_str(),
               kind.check, sim::Hex(bytes).c_str());
  std::fflush(out_);
}

}  // namespace tavro::cli
