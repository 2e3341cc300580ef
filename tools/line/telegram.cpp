#include "line/telegram.h"

#include <cctype>
#include <cstdio>

namespace tavro::line {

TelegramLength ToPlcLength(std::span<const uint8_t> head) {
  using Verdict = TelegramLength::Verdict;
  if (head.empty()) return {Verdict::kNeedMore, 0};
  if (head[0] != kLead) return {Verdict::kNoTelegram, 0};
  if (head.size() < 3) return {Verdict::kNeedMore, 0};
  if (head[2] == kReadRequest || head[2] == kWriteRequest) return {Verdict::kKnown, kRequestLength};
  if (head[2] != kData) return {Verdict::kNoTelegram, 0};
  if (head.size() < 4) return {Verdict::kNeedMore, 0};
  if (head[3] < 1 || head[3] > kMaxData) return {Verdict::kNoTelegram, 0};
  return {Verdict::kKnown, static_cast<size_t>(head[3]) + kDataOverhead};
}

size_t ReplyLength(std::span<const uint8_t> request) {
  const TelegramLength length = ToPlcLength(request);
  if (length.verdict != TelegramLength::Verdict::kKnown || request.size() < length.bytes) return 0;
  if (request[2] == kWriteRequest || request[2] == kData) return 1;
  const unsigned start = (request[3] << 8) | request[4];
  const unsigned end = (request[5] << 8) | request[6];
  return static_cast<size_t>((end - start) & 0xFFFF) + 1 + kDataOverhead;
}

uint8_t BlockCheck(std::span<const uint8_t> telegram_without_check) {
  uint8_t check = 0;
  for (size_t i = 1; i < telegram_without_check.size(); ++i) check ^= telegram_without_check[i];
  return check;
}

bool CheckHolds(std::span<const uint8_t> telegram) {
  if (telegram.empty()) return false;
  return BlockCheck(telegram.first(telegram.size() - 1)) == telegram.back();
}

std::string Hex(std::span<const uint8_t> bytes) {
  std::string text;
  char cell[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(cell, sizeof cell, i == 0 ? "%02X" : " %02X", bytes[i]);
    text += cell;
  }
  return text;
}

}  // namespace tavro::line
