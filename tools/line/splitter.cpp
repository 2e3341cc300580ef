#include "line/splitter.h"

#include <algorithm>
#include <utility>

namespace tavro::line {

TelegramSplitter::TelegramSplitter(double gap_s, Sink sink) : gap_s_(gap_s), sink_(std::move(sink)) {}

double TelegramSplitter::GapFor(uint32_t baud) {
  const double character_s = 11.0 / std::max<uint32_t>(baud, 1);
  return std::max(0.02, 3 * character_s);
}

void TelegramSplitter::Feed(Direction direction, std::span<const uint8_t> bytes, double now_s) {
  if (!pending_.bytes.empty() && direction != pending_.direction) Emit();
  pending_.direction = direction;
  for (const uint8_t byte : bytes) {
    // Bytes ahead of a response are noise, shown on their own.
    if (direction == Direction::kFromPlc && reply_length_ != 1 && byte == kLead && !pending_.bytes.empty() &&
        pending_.bytes.front() != kLead) {
      Emit();
    }
    if (pending_.bytes.empty()) pending_.start_s = now_s;
    pending_.bytes.push_back(byte);
    last_s_ = now_s;
    const size_t expected = Expected();
    if (expected != 0 && pending_.bytes.size() == expected) Emit(true);
  }
}

int TelegramSplitter::WaitMs(double now_s) const {
  if (pending_.bytes.empty()) return -1;
  const double left = last_s_ + gap_s_ - now_s;
  return left <= 0 ? 0 : static_cast<int>(left * 1000) + 1;
}

void TelegramSplitter::EndIfSilent(double now_s) {
  if (!pending_.bytes.empty() && now_s - last_s_ >= gap_s_) Emit();
}

void TelegramSplitter::Flush() {
  if (!pending_.bytes.empty()) Emit();
}

size_t TelegramSplitter::Expected() const {
  if (pending_.direction == Direction::kToPlc) {
    const TelegramLength length = ToPlcLength(pending_.bytes);
    return length.verdict == TelegramLength::Verdict::kKnown ? length.bytes : 0;
  }
  if (reply_length_ == 1) return 1;
  if (pending_.bytes.front() != kLead) return 0;
  const size_t own = AnnouncedLength(pending_.bytes);
  // A reply to nothing (a late or repeated one) is as long as it says.
  if (reply_length_ == 0) return own;
  // A whole, checked response shorter than the one awaited is an earlier
  // reply that came late, not the start of the awaited one; the awaited one
  // follows it. A longer announcement is the awaited reply with a wrong
  // length: cut where the request says, as the driver reads it.
  if (own != 0 && own < reply_length_ && pending_.bytes.size() == own && CheckHolds(pending_.bytes)) return own;
  return reply_length_;
}

size_t TelegramSplitter::AnnouncedLength(std::span<const uint8_t> head) {
  if (head.size() < 3 || head[2] != kData) return 0;
  const TelegramLength length = ToPlcLength(head);
  return length.verdict == TelegramLength::Verdict::kKnown ? length.bytes : 0;
}

void TelegramSplitter::Emit(bool whole) {
  if (pending_.direction == Direction::kToPlc) reply_length_ = ReplyLength(pending_.bytes);
  // A request gets one reply: what comes after it is awaited by nothing.
  if (pending_.direction == Direction::kFromPlc && whole) reply_length_ = 0;
  pending_.whole = whole;
  sink_(pending_);
  pending_.bytes.clear();
}

}  // namespace tavro::line
