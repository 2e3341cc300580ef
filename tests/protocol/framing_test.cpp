// Telegram framing on a scripted line: the block check, the request layout
// and what Send and Receive report.
#include <gtest/gtest.h>

#include <vector>

#include "host/host_log.h"
#include "protocol/framing.h"
#include "testsupport/scripted_line.h"

namespace tavro::protocol {
namespace {

using Bytes = std::vector<uint8_t>;
using host::LogCapture;
using host::LogLine;

class Framing : public ::testing::Test {
 protected:
  // Logging goes to no stream, and the scripted line starts empty for every test.
  void SetUp() override {
    host::ConfigureLog({.stream = nullptr});
    scripted::Reset();
  }
  KovPort port{scripted::kHandle, 0, 0};
};

struct RequestCase {
  const char* what;
  uint8_t model;
  uint8_t request;
  uint16_t start;
  int32_t length;
  Bytes line;
};

TEST_F(Framing, RequestTelegramsAsTheyGoOnTheLine) {
  // A request is the lead byte, the model code, the request kind, the start and end addresses high
  // byte first, and the check. The end is start + length - 1: 0x3014 with 2 gives 0x3015, and
  // 0xFFFF with 2 wraps to 0x0000.
  const RequestCase cases[] = {
      {"PS32 read of two bytes",
       KOV_MODEL_PS32,
       kReadRequest,
       0x3014,
       2,
       {0x0C, 0x02, 0x82, 0x30, 0x14, 0x30, 0x15, 0x81}},
      {"PS32 write request",
       KOV_MODEL_PS32,
       kWriteRequest,
       0x3014,
       2,
       {0x0C, 0x02, 0x83, 0x30, 0x14, 0x30, 0x15, 0x80}},
      {"PS306 read of two bytes",
       KOV_MODEL_PS306_PS316,
       kReadRequest,
       0x4094,
       2,
       {0x0C, 0x03, 0x82, 0x40, 0x94, 0x40, 0x95, 0x80}},
      {"one byte: end equals start",
       KOV_MODEL_PS32,
       kReadRequest,
       0x6001,
       1,
       {0x0C, 0x02, 0x82, 0x60, 0x01, 0x60, 0x01, 0x80}},
      {"64 bytes", KOV_MODEL_PS306_PS316, kReadRequest, 0x4200, 64, {0x0C, 0x03, 0x82, 0x42, 0x00, 0x42, 0x3F, 0xBE}},
      {"end address wraps at 64 KiB",
       KOV_MODEL_PS32,
       kReadRequest,
       0xFFFF,
       2,
       {0x0C, 0x02, 0x82, 0xFF, 0xFF, 0x00, 0x00, 0x80}},
  };
  for (const auto& c : cases) {
    scripted::Reset();
    uint8_t tx[KOV_TELEGRAM_MAX] = {};
    BuildRequest(tx, c.model, c.request, c.start, c.length);
    LogCapture log;
    // Send is given the length without the check byte; it appends the check and writes it all in
    // one write.
    EXPECT_EQ(Send(tx, kRequestLength, port), SendResult::kSent) << c.what;
    ASSERT_EQ(scripted::Writes().size(), 1u) << c.what;
    EXPECT_EQ(scripted::Writes()[0], c.line) << c.what;
    // A successful send writes no log line.
    EXPECT_TRUE(log.lines().empty()) << c.what;
  }
}

TEST_F(Framing, DataTelegramsCarryTheirCheckBehindTheData) {
  const Bytes cases[][2] = {
      {{0x0C, 0x02, 0x14, 0x02, 0x12, 0x34}, {0x0C, 0x02, 0x14, 0x02, 0x12, 0x34, 0x32}},
      {{0x0C, 0x03, 0x14, 0x02, 0x34, 0x12}, {0x0C, 0x03, 0x14, 0x02, 0x34, 0x12, 0x33}},
      // Covered bytes that cancel out give the check 0x00.
      {{0x0C, 0x02, 0x14, 0x02, 0x12, 0x06}, {0x0C, 0x02, 0x14, 0x02, 0x12, 0x06, 0x00}},
      // Byte 0 is not covered.
      {{0xFF, 0x02, 0x14, 0x02, 0x12, 0x34}, {0xFF, 0x02, 0x14, 0x02, 0x12, 0x34, 0x32}},
  };
  for (const auto& c : cases) {
    scripted::Reset();
    uint8_t tx[KOV_TELEGRAM_MAX] = {};
    // Only the telegram without its check is copied in; Send must add the check.
    std::copy(c[0].begin(), c[0].end(), tx);
    EXPECT_EQ(Send(tx, static_cast<int32_t>(c[0].size()), port), SendResult::kSent);
    ASSERT_EQ(scripted::Writes().size(), 1u);
    EXPECT_EQ(scripted::Writes()[0], c[1]);
  }
}

struct DataTelegramCase {
  const char* what;
  uint8_t model;
  Bytes host_order;
  bool words;
  Bytes line;
};

// Host buffers keep words low byte first; only PS32 words travel the other
// way round, and taking the data back out restores the host's order.
TEST_F(Framing, DataTelegramsCarryWordsInTheModelsOrder) {
  const DataTelegramCase cases[] = {
      {"word 0x1234 to a PS32", KOV_MODEL_PS32, {0x34, 0x12}, true, {0x0C, 0x02, 0x14, 0x02, 0x12, 0x34, 0x32}},
      {"word 0x1234 to a PS306", KOV_MODEL_PS306_PS316, {0x34, 0x12}, true, {0x0C, 0x03, 0x14, 0x02, 0x34, 0x12, 0x33}},
      {"two bytes to a PS32 keep their order",
       KOV_MODEL_PS32,
       {0x34, 0x12},
       false,
       {0x0C, 0x02, 0x14, 0x02, 0x34, 0x12, 0x32}},
      {"one byte", KOV_MODEL_PS32, {0xAB}, false, {0x0C, 0x02, 0x14, 0x01, 0xAB, 0xBC}},
      {"words 1 and 2 to a PS32",
       KOV_MODEL_PS32,
       {0x01, 0x00, 0x02, 0x00},
       true,
       {0x0C, 0x02, 0x14, 0x04, 0x00, 0x01, 0x00, 0x02, 0x11}},
      {"words 1 and 2 to a PS306",
       KOV_MODEL_PS306_PS316,
       {0x01, 0x00, 0x02, 0x00},
       true,
       {0x0C, 0x03, 0x14, 0x04, 0x01, 0x00, 0x02, 0x00, 0x10}},
  };
  for (const auto& c : cases) {
    scripted::Reset();
    uint8_t tx[KOV_TELEGRAM_MAX] = {};
    const auto length = static_cast<int32_t>(c.host_order.size());
    BuildDataTelegram(tx, c.model, c.host_order.data(), length, c.words);
    EXPECT_EQ(Send(tx, FrameLength(length), port), SendResult::kSent) << c.what;
    ASSERT_EQ(scripted::Writes().size(), 1u) << c.what;
    EXPECT_EQ(scripted::Writes()[0], c.line) << c.what;

    Bytes back(c.host_order.size());
    // The data starts after the four header bytes, and copying it back must undo the PS32 word
    // swap.
    CopyData(back.data(), tx + 4, length, c.model, c.words);
    EXPECT_EQ(back, c.host_order) << c.what;
  }
}

TEST_F(Framing, TheLongestTelegramFillsTheBuffer) {
  // Four header bytes, 64 data bytes and the check fill KOV_TELEGRAM_MAX, so the check lands in
  // the buffer's last byte.
  uint8_t tx[KOV_TELEGRAM_MAX] = {kLeadByte, 0x02, kDataTelegram, 64};
  for (int i = 0; i < 64; ++i) tx[4 + i] = static_cast<uint8_t>(i);
  EXPECT_EQ(Send(tx, KOV_TELEGRAM_MAX - 1, port), SendResult::kSent);
  ASSERT_EQ(scripted::Writes().size(), 1u);
  EXPECT_EQ(scripted::Writes()[0].size(), size_t{KOV_TELEGRAM_MAX});
  // Send also stores the check it computed in the caller's buffer.
  EXPECT_EQ(tx[KOV_TELEGRAM_MAX - 1], BlockCheck(tx, KOV_TELEGRAM_MAX - 1));
}

TEST_F(Framing, FailedOrShortWritesAreReportedWithoutLogLine) {
  for (auto fault : {scripted::WriteFault::kFail, scripted::WriteFault::kShort}) {
    scripted::Reset();
    // The next write either fails or writes fewer bytes than asked. Either way it counts as a
    // failed send, with no log line.
    scripted::AddTurn({{}, fault});
    uint8_t tx[KOV_TELEGRAM_MAX] = {};
    BuildRequest(tx, KOV_MODEL_PS32, kReadRequest, 0x3000, 1);
    LogCapture log;
    EXPECT_EQ(Send(tx, kRequestLength, port), SendResult::kFailed);
    EXPECT_TRUE(log.lines().empty());
  }
}

struct ReceiveCase {
  const char* what;
  Bytes waiting;
  int32_t n;
  ReceiveResult result;
  int32_t n_after;
  std::vector<LogLine> log;
};

TEST_F(Framing, ReceiveJudgesLengthAndCheck) {
  const std::vector<LogLine> lrc_error{{8, "TAVRO> Receive() LRC error"}};
  using enum ReceiveResult;
  // n goes in as the telegram's length without its check, so 0 waits for one byte. After a short
  // reply n holds the bytes that came. Only a wrong check is logged; a negative acknowledgement is
  // not judged here.
  const ReceiveCase cases[] = {
      {"acknowledgement", {0x06}, 0, kComplete, 0, {}},
      {"negative acknowledgement is no error here", {0x15}, 0, kComplete, 0, {}},
      {"no acknowledgement", {}, 0, kShort, 0, {}},
      {"response with a right check", {0x0C, 0x02, 0x14, 0x02, 0x12, 0x34, 0x32}, 6, kComplete, 6, {}},
      {"bytes 0 to 2 are free as long as the check holds",
       {0x00, 0x00, 0x00, 0x02, 0x12, 0x34, 0x24},
       6,
       kComplete,
       6,
       {}},
      {"wrong check", {0x0C, 0x02, 0x14, 0x02, 0x12, 0x34, 0x33}, 6, kBadCheck, 6, lrc_error},
      {"reply stops short", {0x0C, 0x02, 0x14}, 6, kShort, 3, {}},
      {"silence", {}, 6, kShort, 0, {}},
  };
  for (const auto& c : cases) {
    scripted::Reset();
    scripted::Feed(c.waiting.data(), c.waiting.size());
    uint8_t rx[KOV_TELEGRAM_MAX] = {};
    int32_t n = c.n;
    LogCapture log;
    EXPECT_EQ(Receive(rx, n, port), c.result) << c.what;
    EXPECT_EQ(n, c.n_after) << c.what;
    EXPECT_EQ(log.lines(), c.log) << c.what;
    // The received bytes are left in rx even when the check fails.
    EXPECT_EQ(Bytes(rx, rx + c.waiting.size()), c.waiting) << c.what;
  }
}

TEST_F(Framing, ReceiveReadsExactlyTheReplyLength) {
  // With n at 0 each Receive takes exactly one byte, so the three waiting bytes give three
  // complete replies and the fourth call finds nothing.
  const Bytes waiting{0x06, 0x06, 0x06};
  scripted::Feed(waiting.data(), waiting.size());
  uint8_t rx[KOV_TELEGRAM_MAX] = {};
  int32_t n = 0;
  EXPECT_EQ(Receive(rx, n, port), ReceiveResult::kComplete);
  n = 0;
  EXPECT_EQ(Receive(rx, n, port), ReceiveResult::kComplete);
  n = 0;
  EXPECT_EQ(Receive(rx, n, port), ReceiveResult::kComplete);
  n = 0;
  EXPECT_EQ(Receive(rx, n, port), ReceiveResult::kShort);
}

}  // namespace
}  // namespace tavro::protocol
