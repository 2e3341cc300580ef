// The telegrams of the line as both tools see them: the bytes that mark
// them, the lengths their first bytes announce, the block check, the way
// they are written out in hex, and the names of the two directions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tavro::line {

enum class Direction { kToPlc, kFromPlc };
inline constexpr uint8_t kLead = 0x0C;         // first byte of every telegram
inline constexpr uint8_t kReadRequest = 0x82;  // third byte: what the telegram is
inline constexpr uint8_t kWriteRequest = 0x83;
inline constexpr uint8_t kData = 0x14;  // a data telegram, or the PLC's response
inline constexpr uint8_t kAck = 0x06;   // single-byte answers
inline constexpr uint8_t kNack = 0x15;
inline constexpr size_t kRequestLength = 8;  // read and write requests
inline constexpr size_t kDataOverhead = 5;   // lead, PLC code, kind, length; block check
inline constexpr int kMaxData = 64;          // data bytes one telegram carries at most

// What the first bytes of a telegram to the PLC say about its length.
struct TelegramLength {
  enum class Verdict {
    kNeedMore,    // the bytes so far could start a telegram; its length needs more of them
    kNoTelegram,  // no telegram starts with these bytes
    kKnown,       // `bytes` is the whole telegram's length, block check included
  };
  Verdict verdict = Verdict::kNeedMore;
  size_t bytes = 0;
};

// A read or write request is 8 bytes; a data telegram is its length byte
// (1 to 64) plus 5. Anything else after the lead byte is no telegram.
TelegramLength ToPlcLength(std::span<const uint8_t> head);

// The number of bytes the PLC's reply to `request` has on the line: L + 5
// for a read request of L bytes, 1 (ack or nack) for a write request or a
// data telegram, 0 when `request` is no whole telegram that gets a reply.
size_t ReplyLength(std::span<const uint8_t> request);

// Exclusive-or of the bytes after the lead byte up to the block check itself.
uint8_t BlockCheck(std::span<const uint8_t> telegram_without_check);

// True when the last byte is the block check of the ones before it.
bool CheckHolds(std::span<const uint8_t> telegram);

// "0C 02 82 30 14 30 15 81"
std::string Hex(std::span<const uint8_t> bytes);

}  // namespace tavro::line
