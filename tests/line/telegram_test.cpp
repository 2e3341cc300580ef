/*
 * Checks the telegram helpers. ToPlcLength tells from a telegram's first bytes whether it is a
 * request of 8 bytes, a data telegram whose size follows from its length byte, or no telegram, and
 * when it needs more bytes. ReplyLength derives the answer's size from a whole request.
 * BlockCheck, CheckHolds and Hex work on whole byte sequences.
 */
#include "line/telegram.h"

#include <gtest/gtest.h>

#include <vector>

namespace tavro::line {
namespace {

using Bytes = std::vector<uint8_t>;
using Verdict = TelegramLength::Verdict;

struct LengthRow {
  const char* what;
  Bytes head;
  Verdict verdict;
  size_t bytes;
};

TEST(TelegramLength, ToThePlcFollowsFromTheFirstBytes) {
  // A data telegram is four header bytes, the data and a check byte: a length byte of 1 gives 6
  // bytes and 0x40 gives 69. Length bytes of 0 and above 64 are rejected. A request's size is
  // known from its kind byte alone.
  const LengthRow rows[] = {
      {"nothing yet", {}, Verdict::kNeedMore, 0},
      {"lead byte alone", {0x0C}, Verdict::kNeedMore, 0},
      {"lead and PLC code", {0x0C, 0x02}, Verdict::kNeedMore, 0},
      {"read request", {0x0C, 0x02, 0x82}, Verdict::kKnown, 8},
      {"write request", {0x0C, 0x03, 0x83, 0x30}, Verdict::kKnown, 8},
      {"data, length not yet seen", {0x0C, 0x02, 0x14}, Verdict::kNeedMore, 0},
      {"data of 1 byte", {0x0C, 0x02, 0x14, 0x01}, Verdict::kKnown, 6},
      {"data of 64 bytes", {0x0C, 0x02, 0x14, 0x40}, Verdict::kKnown, 69},
      {"data of 0 bytes", {0x0C, 0x02, 0x14, 0x00}, Verdict::kNoTelegram, 0},
      {"data of 65 bytes", {0x0C, 0x02, 0x14, 0x41}, Verdict::kNoTelegram, 0},
      {"unknown kind", {0x0C, 0x02, 0x99}, Verdict::kNoTelegram, 0},
      {"no lead byte", {0xFF, 0x0C, 0x02, 0x82}, Verdict::kNoTelegram, 0},
  };
  for (const LengthRow& row : rows) {
    SCOPED_TRACE(row.what);
    const TelegramLength length = ToPlcLength(row.head);
    EXPECT_EQ(length.verdict, row.verdict);
    EXPECT_EQ(length.bytes, row.bytes);
  }
}

struct ReplyRow {
  const char* what;
  Bytes request;
  size_t reply;
};

TEST(TelegramLength, TheReplyFollowsFromTheRequest) {
  // A read from 0x3014 to 0x3014 is one byte, answered by 1 + 5 = 6 bytes. A read from 0xFFFF to
  // 0x0000 wraps to two bytes, giving 7. Write requests and data telegrams are answered by a
  // single byte. Incomplete requests and noise give 0.
  const ReplyRow rows[] = {
      {"read of one byte", {0x0C, 0x02, 0x82, 0x30, 0x14, 0x30, 0x14, 0x00}, 6},
      {"read of 64 bytes", {0x0C, 0x02, 0x82, 0x30, 0x00, 0x30, 0x3F, 0x00}, 69},
      {"read wrapping round the address space", {0x0C, 0x02, 0x82, 0xFF, 0xFF, 0x00, 0x00, 0x00}, 7},
      {"write request", {0x0C, 0x02, 0x83, 0x30, 0x14, 0x30, 0x15, 0x00}, 1},
      {"data telegram", {0x0C, 0x02, 0x14, 0x01, 0x55, 0x00}, 1},
      {"read request cut short", {0x0C, 0x02, 0x82, 0x30, 0x14, 0x30}, 0},
      {"data telegram cut short", {0x0C, 0x02, 0x14, 0x02, 0x55}, 0},
      {"noise", {0xFF, 0xEE}, 0},
      {"nothing", {}, 0},
  };
  for (const ReplyRow& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(ReplyLength(row.request), row.reply);
  }
}

TEST(Telegram, BlockCheckCoversTheBytesAfterTheLead) {
  const Bytes request = {0x0C, 0x02, 0x82, 0x30, 0x14, 0x30, 0x15, 0x81};
  // The expected check equals the exclusive-or of bytes 1 to 6: 0x02 ^ 0x82 ^ 0x30 ^ 0x14 ^ 0x30 ^
  // 0x15 = 0x81.
  EXPECT_EQ(BlockCheck(std::span(request).first(7)), 0x81);
  EXPECT_TRUE(CheckHolds(request));
  Bytes changed_lead = request;
  changed_lead[0] = 0x0D;  // the lead byte is outside the check
  EXPECT_TRUE(CheckHolds(changed_lead));
  Bytes changed_byte = request;
  changed_byte[4] ^= 0x01;
  EXPECT_FALSE(CheckHolds(changed_byte));
  // An empty sequence has no check byte, so the check cannot hold.
  EXPECT_FALSE(CheckHolds(Bytes{}));
  EXPECT_EQ(Hex(request), "0C 02 82 30 14 30 15 81");
  EXPECT_EQ(Hex(Bytes{}), "");
}

}  // namespace
}  // namespace tavro::line
