// The transactions through KovMain on a scripted line: what the simulator
// cannot show (failing writes, purge counts) and requests a host should
// never send.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <tavro/kov.h>

#include "host/host_log.h"
#include "testsupport/scripted_line.h"

namespace tavro::protocol {
namespace {

using Bytes = std::vector<uint8_t>;
using host::LogCapture;
using host::LogLine;

// Descriptors are written by hand, not parsed, so these tests go straight to KovMain. The refusal
// cases below each change one field of kMB0 or kMW12.
constexpr AddressDescriptor kMW12{0, 0x574D, 0x180C, -1, 16};
constexpr AddressDescriptor kMB0{0, 0x4D, 0x3001, -1, 8};
constexpr AddressDescriptor kM3_4{0, 0x4D, 0x3007, 4, 8};

Bytes Response(const Bytes& data) {
  // Always answers as PS32 (model byte 02) with the 0x14 reply code and the length byte. For data
  // {12, 34} the check is 02^14^02^12^34 = 32.
  Bytes reply{0x0C, 0x02, 0x14, static_cast<uint8_t>(data.size())};
  for (uint8_t byte : data) reply.push_back(byte);
  uint8_t check = 0;
  for (size_t i = 1; i < reply.size(); ++i) check ^= reply[i];
  reply.push_back(check);
  return reply;
}

class ScriptedTransaction : public ::testing::Test {
 protected:
  void SetUp() override {
    host::ConfigureLog({.stream = nullptr});
    // Clears queued turns, recorded writes and counters left over from the previous test.
    scripted::Reset();
    // Every byte of the instance starts as 0xA5. Only the port and model are set after that, so
    // KovMain runs on an instance that never went through a cold start.
    std::memset(block, 0xA5, sizeof block);
    // Handle kScripted ties this instance to the scripted line, not to a real port.
    instance()->port = KovPort{scripted::kHandle, 0, 0};
    instance()->model = KOV_MODEL_PS32;
    std::memset(buffer, 0xEE, sizeof buffer);
  }
  DriverInstance* instance() { return reinterpret_cast<DriverInstance*>(block); }
  IoRequest Request(const char* text, AddressDescriptor descriptor, int32_t count) {
    return IoRequest{text, 0, descriptor, 0, count, 0, buffer};
  }
  int32_t Run(int32_t command, IoRequest& io) {
    // The request always targets this fixture's block, so every Run shares the same instance
    // state.
    KovRequest request{instance(), command, 1, 0, &io};
    return KovMain(&request);
  }

  // alignas(16) lets the raw byte array be viewed as a DriverInstance through instance().
  alignas(16) unsigned char block[KOV_INSTANCE_SIZE];
  uint8_t buffer[80];
};

TEST_F(ScriptedTransaction, FiveBadChecksThenSuccessPurgesFiveTimes) {
  Bytes bad = Response({0x12, 0x34});
  // Flipping every bit of the check (0x32 becomes 0xCD) makes each of these replies fail the check
  // while the data stays right.
  bad.back() ^= 0xFF;
  for (int i = 0; i < 5; ++i) scripted::AddTurn({bad});
  scripted::AddTurn({Response({0x12, 0x34})});
  IoRequest io = Request("MW12", kMW12, 1);
  LogCapture log;
  ASSERT_EQ(Run(KOV_SINGLE_READ, io), KOV_RESULT_OK);
  std::vector<LogLine> expected;
  // Each failed attempt logs a check error and then a numbered retry line, in that order.
  for (int k = 1; k <= 5; ++k) {
    expected.push_back({8, "TAVRO> Receive() LRC error"});
    expected.push_back({8, "TAVRO> DoRead() error receiving data, retry " + std::to_string(k) + " 'MW12'"});
  }
  EXPECT_EQ(log.lines(), expected);
  // Five purges for five bad replies, and six writes: the first request plus five retries.
  EXPECT_EQ(scripted::PurgeCount(), 5);
  EXPECT_EQ(scripted::Writes().size(), 6u);
  // The PS32 reply 12 34 is stored low byte first.
  EXPECT_EQ(buffer[2], 0x34);
  EXPECT_EQ(buffer[3], 0x12);
}

// The PLC speaks only when spoken to: a complete, well-checked reply that is
// already waiting when a transaction starts belongs to an earlier request
// (it came late, or twice) and must not be taken for this one's answer.
TEST_F(ScriptedTransaction, InputWaitingBeforeTheRequestIsNotTakenAsItsAnswer) {
  struct Case {
    const char* what;
    int32_t command;
    AddressDescriptor descriptor;
    Bytes stale;
    std::vector<scripted::Turn> turns;
  };
  const Case cases[] = {
      {"single read", KOV_SINGLE_READ, kMW12, Response({0x99, 0x99}), {{Response({0x12, 0x34})}}},
      {"block read", KOV_BLOCK_READ, kMW12, Response({0x99, 0x99}), {{Response({0x12, 0x34})}}},
      // A stale nack before the permission would refuse a write the PLC allows.
      {"single write", KOV_SINGLE_WRITE, kMW12, {0x15}, {{{0x06}}, {{0x06}}}},
  };
  for (const auto& c : cases) {
    scripted::Reset();
    // Feed puts the stale bytes on the input before any turn is queued, so they are already
    // waiting when the transaction starts.
    scripted::Feed(c.stale.data(), c.stale.size());
    scripted::AddTurns(c.turns);
    std::memset(buffer, 0xEE, sizeof buffer);
    IoRequest io = Request("MW12", c.descriptor, 1);
    LogCapture log;
    // OK with no log line and no purge means the stale input was dropped without counting as a
    // failed attempt.
    EXPECT_EQ(Run(c.command, io), KOV_RESULT_OK) << c.what;
    EXPECT_TRUE(log.lines().empty()) << c.what;
    EXPECT_EQ(scripted::PurgeCount(), 0) << c.what;
    // One write per queued turn. The write case has two: the request and the data telegram, each
    // answered by 06.
    EXPECT_EQ(scripted::Writes().size(), c.turns.size()) << c.what;
  }
  // The reads stored the fresh answer, 0x1234, low byte first.
  IoRequest io = Request("MW12", kMW12, 1);
  scripted::Reset();
  const Bytes stale = Response({0x99, 0x99});
  scripted::Feed(stale.data(), stale.size());
  scripted::AddTurn({Response({0x12, 0x34})});
  ASSERT_EQ(Run(KOV_SINGLE_READ, io), KOV_RESULT_OK);
  EXPECT_EQ(buffer[2], 0x34);
  EXPECT_EQ(buffer[3], 0x12);
}

struct SendFailureCase {
  const char* what;
  int32_t command;
  AddressDescriptor descriptor;
  // The last turn of an attempt carries the write fault that ends it.
  std::vector<scripted::Turn> attempt;  // the turns of one failing attempt
  const char* line;                     // with %d for the attempt
  const char* result_line;
};

std::string WithAttempt(const char* format, int attempt) {
  char text[160];
  // Output longer than 159 characters is cut short by snprintf.
  std::snprintf(text, sizeof text, format, attempt);
  return text;
}

TEST_F(ScriptedTransaction, WritesThatFailAreRetriedSixTimes) {
  const SendFailureCase cases[] = {
      {"read request not written",
       KOV_SINGLE_READ,
       kMW12,
       {{{}, scripted::WriteFault::kFail}},
       "TAVRO> DoRead() error sending data, retry %d 'MW12'",
       "TAVRO> SingleRead() , ret val is 2"},
      {"read request written short",
       KOV_BLOCK_READ,
       kMW12,
       {{{}, scripted::WriteFault::kShort}},
       "TAVRO> DoRead() error sending data, retry %d 'MW12'",
       "TAVRO> BlockRead(), ret val is 2"},
      {"write request not written",
       KOV_SINGLE_WRITE,
       kMW12,
       {{{0x06}, scripted::WriteFault::kFail}},
       "TAVRO> DoWrite() error sending write request, retry %d 'MW12'",
       "TAVRO> SingleWrite() , ret val is 2"},
      {"data telegram not written",
       KOV_BLOCK_WRITE,
       kMW12,
       {{{0x06}}, {{0x06}, scripted::WriteFault::kShort}},
       "TAVRO> DoWrite() error sending write data, retry %d 'MW12'",
       "TAVRO> BlockWrite() , ret val is 2"},
  };
  for (const auto& c : cases) {
    scripted::Reset();
    // Queues exactly six failing attempts. TurnsLeft() being 0 afterwards shows all six were
    // tried, and the log shows no seventh.
    for (int k = 0; k < 6; ++k) scripted::AddTurns(c.attempt);
    IoRequest io = Request("MW12", c.descriptor, 1);
    LogCapture log;
    EXPECT_EQ(Run(c.command, io), KOV_RESULT_FAILED) << c.what;
    std::vector<LogLine> expected;
    for (int k = 1; k <= 6; ++k) expected.push_back({8, WithAttempt(c.line, k)});
    expected.push_back({8, c.result_line});
    EXPECT_EQ(log.lines(), expected) << c.what;
    // Six attempts but five purges: one fewer purge than attempts.
    EXPECT_EQ(scripted::PurgeCount(), 5) << c.what;
    // For example, the data telegram case has two turns per attempt, so it expects 12 writes.
    EXPECT_EQ(scripted::Writes().size(), 6 * c.attempt.size()) << c.what;
    EXPECT_EQ(scripted::TurnsLeft(), 0u) << c.what;
  }
}

// Requests whose count, descriptor or pointers would make a transaction move
// bytes past tx, rx or the value buffer: refused before anything is sent.
struct RefusalCase {
  int32_t command;
  AddressDescriptor descriptor;
  int32_t count;
  // no_text sends a null operand pointer and no_buffer a null value buffer.
  bool no_text;
  bool no_buffer;
  std::vector<LogLine> log;
};

TEST_F(ScriptedTransaction, RequestsOutsideTheBuffersAreRefusedBeforeSending) {
  // width12 and byte_as_word change kMB0's last field, word_as_byte changes kMW12's last field,
  // and bit8 and bit_minus2 change kMB0's fourth field.
  const AddressDescriptor width12{0, 0x4D, 0x3001, -1, 12};
  const AddressDescriptor word_as_byte{0, 0x574D, 0x180C, -1, 8};
  const AddressDescriptor byte_as_word{0, 0x4D, 0x3001, -1, 16};
  const AddressDescriptor bit8{0, 0x4D, 0x3001, 8, 8};
  const AddressDescriptor bit_minus2{0, 0x4D, 0x3001, -2, 8};
  // Byte blocks are refused at 0, -3 and 65, and word blocks at 33 and INT32_MAX, which puts the
  // limits at 64 bytes and 32 words. The last row has both the text and the buffer missing, and
  // only "no operand text" is logged, so that check runs first. The result lines are matched
  // character for character, spacing included.
  const RefusalCase cases[] = {
      {KOV_BLOCK_READ,
       kMB0,
       0,
       false,
       false,
       {{8, "TAVRO> DoRead() invalid block size 0 'OP'"}, {8, "TAVRO> BlockRead(), ret val is 1"}}},
      {KOV_BLOCK_READ,
       kMB0,
       -3,
       false,
       false,
       {{8, "TAVRO> DoRead() invalid block size -3 'OP'"}, {8, "TAVRO> BlockRead(), ret val is 1"}}},
      {KOV_BLOCK_READ,
       kMB0,
       65,
       false,
       false,
       {{8, "TAVRO> DoRead() invalid block size 65 'OP'"}, {8, "TAVRO> BlockRead(), ret val is 1"}}},
      {KOV_BLOCK_READ,
       kMW12,
       33,
       false,
       false,
       {{8, "TAVRO> DoRead() invalid block size 33 'OP'"}, {8, "TAVRO> BlockRead(), ret val is 1"}}},
      {KOV_BLOCK_READ,
       kMW12,
       INT32_MAX,
       false,
       false,
       {{8, "TAVRO> DoRead() invalid block size 2147483647 'OP'"}, {8, "TAVRO> BlockRead(), ret val is 1"}}},
      {KOV_BLOCK_WRITE,
       kMB0,
       0,
       false,
       false,
       {{8, "TAVRO> DoWrite() invalid block size 0 'OP'"}, {8, "TAVRO> BlockWrite() , ret val is 1"}}},
      {KOV_BLOCK_WRITE,
       kMB0,
       65,
       false,
       false,
       {{8, "TAVRO> DoWrite() invalid block size 65 'OP'"}, {8, "TAVRO> BlockWrite() , ret val is 1"}}},
      {KOV_BLOCK_WRITE,
       kMW12,
       33,
       false,
       false,
       {{8, "TAVRO> DoWrite() invalid block size 33 'OP'"}, {8, "TAVRO> BlockWrite() , ret val is 1"}}},
      {KOV_BLOCK_READ,
       byte_as_word,
       64,
       false,
       false,
       {{8, "TAVRO> DoRead() invalid address descriptor 'OP'"}, {8, "TAVRO> BlockRead(), ret val is 1"}}},
      {KOV_BLOCK_WRITE,
       byte_as_word,
       64,
       false,
       false,
       {{8, "TAVRO> DoWrite() invalid address descriptor 'OP'"}, {8, "TAVRO> BlockWrite() , ret val is 1"}}},
      {KOV_SINGLE_READ,
       width12,
       1,
       false,
       false,
       {{8, "TAVRO> DoRead() invalid address descriptor 'OP'"}, {8, "TAVRO> SingleRead() , ret val is 1"}}},
      {KOV_SINGLE_READ,
       word_as_byte,
       1,
       false,
       false,
       {{8, "TAVRO> DoRead() invalid address descriptor 'OP'"}, {8, "TAVRO> SingleRead() , ret val is 1"}}},
      {KOV_SINGLE_READ,
       bit8,
       1,
       false,
       false,
       {{8, "TAVRO> DoRead() invalid address descriptor 'OP'"}, {8, "TAVRO> SingleRead() , ret val is 1"}}},
      {KOV_SINGLE_WRITE,
       bit_minus2,
       1,
       false,
       false,
       {{8, "TAVRO> DoWrite() invalid address descriptor 'OP'"}, {8, "TAVRO> SingleWrite() , ret val is 1"}}},
      {KOV_SINGLE_WRITE,
       bit8,
       1,
       false,
       false,
       {{8, "TAVRO> DoWrite() invalid address descriptor 'OP'"}, {8, "TAVRO> SingleWrite() , ret val is 1"}}},
      {KOV_SINGLE_READ,
       kMW12,
       1,
       false,
       true,
       {{8, "TAVRO> DoRead() no value buffer 'OP'"}, {8, "TAVRO> SingleRead() , ret val is 1"}}},
      {KOV_BLOCK_READ,
       kMW12,
       1,
       false,
       true,
       {{8, "TAVRO> DoRead() no value buffer 'OP'"}, {8, "TAVRO> BlockRead(), ret val is 1"}}},
      {KOV_SINGLE_WRITE,
       kM3_4,
       1,
       false,
       true,
       {{8, "TAVRO> DoWrite() no value buffer 'OP'"}, {8, "TAVRO> SingleWrite() , ret val is 1"}}},
      {KOV_BLOCK_WRITE,
       kMW12,
       1,
       false,
       true,
       {{8, "TAVRO> DoWrite() no value buffer 'OP'"}, {8, "TAVRO> BlockWrite() , ret val is 1"}}},
      {KOV_SINGLE_READ,
       kMW12,
       1,
       true,
       false,
       {{8, "TAVRO> DoRead() no operand text"}, {8, "TAVRO> SingleRead() , ret val is 1"}}},
      {KOV_SINGLE_WRITE,
       kM3_4,
       1,
       true,
       true,
       {{8, "TAVRO> DoWrite() no operand text"}, {8, "TAVRO> SingleWrite() , ret val is 1"}}},
  };
  for (const auto& c : cases) {
    // The first expected log line doubles as the case's label in failure messages.
    const std::string what = c.log.front().text;
    scripted::Reset();
    // A valid reply is queued, so a request that slipped past the checks would succeed. The empty
    // writes and zero reads are what prove the refusal came first.
    scripted::AddTurn({Response({0, 0})});
    std::memset(buffer, 0xEE, sizeof buffer);
    IoRequest io{c.no_text ? nullptr : "OP", 0, c.descriptor, 0, c.count, 0, c.no_buffer ? nullptr : buffer};
    // A copy for the bytewise compare below: a refused request must leave every field as it was,
    // count included.
    const IoRequest before = io;
    LogCapture log;
    EXPECT_EQ(Run(c.command, io), KOV_RESULT_REFUSED) << what;
    EXPECT_EQ(log.lines(), c.log) << what;
    EXPECT_TRUE(scripted::Writes().empty()) << what;
    EXPECT_EQ(scripted::ReadCount(), 0) << what;
    EXPECT_EQ(std::memcmp(&io, &before, sizeof io), 0) << what;
    // ASSERT ends the test at the first changed byte instead of reporting all 80.
    for (uint8_t byte : buffer) ASSERT_EQ(byte, 0xEE) << what;
  }
}

TEST_F(ScriptedTransaction, NoOpenPortComesBeforeEveryOtherRefusal) {
  // A zero handle, together with null text, a null buffer and count 0, would each be refused on
  // their own. Only the result line is logged, so the port check runs before all of them.
  instance()->port = KovPort{0, 0, 0};
  IoRequest io{nullptr, 0, kMB0, 0, 0, 0, nullptr};
  LogCapture log;
  EXPECT_EQ(Run(KOV_BLOCK_READ, io), KOV_RESULT_REFUSED);
  EXPECT_EQ(log.lines(), (std::vector<LogLine>{{8, "TAVRO> BlockRead(), ret val is 1"}}));
  EXPECT_TRUE(scripted::Writes().empty());
}

}  // namespace
}  // namespace tavro::protocol
