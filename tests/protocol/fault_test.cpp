// Failed exchanges, scripted in the simulator: retries, purges, log lines and
// what the host's records hold afterwards.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/protocol/plc_line.h"

namespace tavro::test {
namespace {

using sim::Fault;
using sim::FaultKind;
using sim::Model;

// Repeats one fault n times, for scripting every attempt the same way.
std::vector<Fault> Times(int n, Fault fault) { return std::vector<Fault>(static_cast<size_t>(n), fault); }

// The same line with the attempt numbers 1 to n.
std::vector<std::string> Attempts(int n, const char* format) {
  // format must hold exactly one %d, which takes the attempt number.
  std::vector<std::string> lines;
  for (int k = 1; k <= n; ++k) {
    char text[200];
    std::snprintf(text, sizeof text, format, k);
    lines.push_back(text);
  }
  return lines;
}

// Concatenates the log line groups in order, so expected logs read attempt by attempt.
std::vector<std::string> Join(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// The driver's telegrams as letters: R read request, W write request, D data.
std::string Kinds(const std::vector<std::string>& exchange) {
  // Only entries starting with "> " were sent by the driver. In "> 0C 02 82 ..." the kind byte's
  // two hex digits start at index 8.
  std::string kinds;
  for (const auto& entry : exchange) {
    if (entry.rfind("> ", 0) != 0) continue;
    const std::string code = entry.substr(8, 2);
    kinds += code == "82" ? 'R' : code == "83" ? 'W' : code == "14" ? 'D' : '?';
  }
  return kinds;
}

// result is 0 for success and 2 when every attempt failed. log holds the expected lines in order,
// and script holds the simulator's fault for each exchange it answers.
struct FaultCase {
  const char* what;
  int32_t command;
  const char* text;
  std::vector<Fault> script;
  int32_t result;
  std::vector<std::string> log;
  std::string sent;  // the driver's telegrams, as letters
};

// kAnswer scripts a normal answer, so a later entry can target the second exchange of a write.
const Fault kNoReply{FaultKind::kNoReply};
const Fault kAnswer{FaultKind::kNone};

// A failing read is tried six times, giving six R's. A word write sends W for permission and then
// D for the data. A bit write first reads the word and then writes it, giving R, W and D. Five
// failures followed by a good answer therefore succeed on the sixth attempt, while six failures
// log the final ret val line and give 2.
std::vector<FaultCase> Cases() {
  const char* read_fail = "TAVRO> DoRead() error receiving data, retry %d 'MW10'";
  return {
      {"five bad block checks, then an answer", KOV_SINGLE_READ, "MW10", Times(5, {FaultKind::kBadLrc}), 0,
       Join({{"TAVRO> Receive() LRC error", "TAVRO> DoRead() error receiving data, retry 1 'MW10'"},
             {"TAVRO> Receive() LRC error", "TAVRO> DoRead() error receiving data, retry 2 'MW10'"},
             {"TAVRO> Receive() LRC error", "TAVRO> DoRead() error receiving data, retry 3 'MW10'"},
             {"TAVRO> Receive() LRC error", "TAVRO> DoRead() error receiving data, retry 4 'MW10'"},
             {"TAVRO> Receive() LRC error", "TAVRO> DoRead() error receiving data, retry 5 'MW10'"}}),
       "RRRRRR"},
      {"a silent PLC", KOV_SINGLE_READ, "MW10", Times(6, kNoReply), 2,
       Join({Attempts(6, read_fail), {"TAVRO> SingleRead() , ret val is 2"}}), "RRRRRR"},
      {"a silent PLC, block", KOV_BLOCK_READ, "MW10", Times(6, kNoReply), 2,
       Join({Attempts(6, read_fail), {"TAVRO> BlockRead(), ret val is 2"}}), "RRRRRR"},
      {"wrong length byte six times", KOV_BLOCK_READ, "MW10", Times(6, {FaultKind::kBadLength}), 2,
       Join({Attempts(6, "TAVRO> StoreData() invalid data size 'MW10'"), {"TAVRO> BlockRead(), ret val is 2"}}),
       "RRRRRR"},
      {"wrong length byte once",
       KOV_SINGLE_READ,
       "MW10",
       {{FaultKind::kBadLength}},
       0,
       {"TAVRO> StoreData() invalid data size 'MW10'"},
       "RR"},
      {"truncated reply",
       KOV_SINGLE_READ,
       "MW10",
       {{FaultKind::kTruncate, 3}},
       0,
       {"TAVRO> DoRead() error receiving data, retry 1 'MW10'"},
       "RR"},
      {"garbage before the reply",
       KOV_BLOCK_READ,
       "MW10",
       {{FaultKind::kGarbage}},
       0,
       {"TAVRO> Receive() LRC error", "TAVRO> DoRead() error receiving data, retry 1 'MW10'"},
       "RR"},
      {"permission refused", KOV_SINGLE_WRITE, "MW10", Times(6, {FaultKind::kNackPermission, 0x15}), 2,
       Join({Attempts(6, "TAVRO> DoWrite() write not allowed retry %d, nack code 21, 'MW10'"),
             {"TAVRO> SingleWrite() , ret val is 2"}}),
       "WWWWWW"},
      {"permission refused with another code",
       KOV_BLOCK_WRITE,
       "MW10",
       {{FaultKind::kNackPermission, 0xFF}},
       0,
       {"TAVRO> DoWrite() write not allowed retry 1, nack code 255, 'MW10'"},
       "WWD"},
      {"no permission byte",
       KOV_BLOCK_WRITE,
       "MW10",
       {kNoReply},
       0,
       {"TAVRO> DoWrite() error receiving permission, retry 1 'MW10'"},
       "WWD"},
      {"confirmation refused",
       KOV_SINGLE_WRITE,
       "MW10",
       {kAnswer, {FaultKind::kNackConfirm, 0x15}},
       0,
       {"TAVRO> DoWrite() write not succeeded retry 1, nack code 21, 'MW10'"},
       "WDWD"},
      {"no confirmation byte",
       KOV_BLOCK_WRITE,
       "MW10",
       {kAnswer, kNoReply},
       0,
       {"TAVRO> DoWrite() error receiving confirmation, retry 1 'MW10'"},
       "WDWD"},
      {"inner read of a bit write fails", KOV_SINGLE_WRITE, "M3.4", Times(6, kNoReply), 2,
       Join({Attempts(6, "TAVRO> DoRead() error receiving data, retry %d 'M3.4'"),
             {"TAVRO> SingleRead() , ret val is 2", "TAVRO> DoWrite() SingleRead for read-modify-write failed 'M3.4'",
              "TAVRO> SingleWrite() , ret val is 2"}}),
       "RRRRRR"},
      {"inner read of a bit write retried",
       KOV_SINGLE_WRITE,
       "M3.4",
       {{FaultKind::kBadLrc}},
       0,
       {"TAVRO> Receive() LRC error", "TAVRO> DoRead() error receiving data, retry 1 'M3.4'"},
       "RRWD"},
  };
}

TEST(Faults, RetriesLogEveryFailedAttempt) {
  // Every case runs against both models, each on a fresh line, so no script or operand carries
  // over.
  for (const Model model : {Model::kPs32, Model::kPs306}) {
    for (const auto& c : Cases()) {
      PlcLine line(model, kShortTimeout);
      ASSERT_TRUE(line.ready());
      SCOPED_TRACE(std::string(line.model_name()) + ": " + c.what);
      // A text with a dot names a bit, which is given the digital kind.
      const bool bit = std::strchr(c.text, '.') != nullptr;
      const bool single = c.command == KOV_SINGLE_READ || c.command == KOV_SINGLE_WRITE;
      const int32_t kind = bit ? KOV_KIND_DIGITAL : 0;
      const AddressDescriptor descriptor = single ? line.Single(c.text, kind) : line.Block(c.text, 2);
      // MW10 and MW11 feed the reads, and MW3 is the word a bit write to M3.4 reads and changes.
      ASSERT_TRUE(line.plc().SetOperand("MW3=0x2222", nullptr));
      ASSERT_TRUE(line.plc().SetOperand("MW10=0x1111", nullptr));
      ASSERT_TRUE(line.plc().SetOperand("MW11=0x2222", nullptr));
      line.plc().Script(c.script);

      // The buffer's outer EE bytes would show any write beyond the expected value bytes.
      uint8_t buffer[8] = {0xEE, 0xEE, 0x34, 0x12, 0x78, 0x56, 0xEE, 0xEE};
      uint8_t before[sizeof buffer];
      std::memcpy(before, buffer, sizeof buffer);
      // The count passed in is deliberately 4 or 2 so that the host's later count of 1 or 2 can be
      // seen to be set.
      IoRequest io{c.text, 0, descriptor, kind, single ? 4 : 2, 0, buffer};
      LogCapture log;
      EXPECT_EQ(line.Run(c.command, io), c.result);
      std::vector<std::string> texts;
      for (const auto& l : log.lines()) {
        EXPECT_EQ(l.level, KOV_LOG_DETAIL) << l.text;
        texts.push_back(l.text);
      }
      EXPECT_EQ(texts, c.log);
      EXPECT_EQ(Kinds(line.Exchange()), c.sent);
      // Every scripted fault must have been used, so no case passes with fewer exchanges than its
      // script.
      EXPECT_EQ(line.plc().ScriptLeft(), 0u);

      // The host's fields: count 1 for single commands, the descriptor as passed.
      EXPECT_EQ(io.count, single ? 1 : 2);
      EXPECT_EQ(std::memcmp(&io.descriptor, &descriptor, sizeof descriptor), 0);
      const bool read = c.command == KOV_SINGLE_READ || c.command == KOV_BLOCK_READ;
      // A write, or a read that failed, must leave the buffer exactly as it was.
      if (!read || c.result != 0) {
        EXPECT_EQ(std::memcmp(buffer, before, sizeof buffer), 0) << "the value buffer changed";
      } else if (single) {
        EXPECT_EQ(ValueWord(buffer), 0x1111);
      } else {
        EXPECT_EQ(Bytes(buffer, buffer + 4), (Bytes{0x11, 0x11, 0x22, 0x22}));
      }
      if (!read) {
        // The PLC holds the host's value exactly when the write succeeded:
        // bit 4 set in the low byte of MW3, the value word, or the buffer's
        // first word (the block's two words are EEEE and 1234).
        const uint16_t written = bit ? 0x2232 : single ? 0x1234 : 0xEEEE;
        // A failed write leaves the seeded value: 0x2222 in MW3, or 0x1111 in MW10.
        const uint16_t unchanged = bit ? 0x2222 : 0x1111;
        EXPECT_EQ(line.plc().Operand(bit ? "MW3" : "MW10"), c.result == 0 ? written : unchanged);
      }
    }
  }
}

TEST(Faults, ASilentPlcCostsSixTimeOuts) {
  PlcLine line(Model::kPs32, kShortTimeout);
  ASSERT_TRUE(line.ready());
  line.plc().Script(Times(6, kNoReply));
  uint8_t buffer[4] = {};
  IoRequest io{"MW10", 0, line.Single("MW10", 0), 0, 1, 0, buffer};
  LogCapture log;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(line.Run(KOV_SINGLE_READ, io), KOV_RESULT_FAILED);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // The lower bound is 80 percent of six times kShortTimeout * 10 ms, which allows the timer some
  // slack. The upper bound only catches a hang.
  EXPECT_GE(elapsed, std::chrono::milliseconds(6 * kShortTimeout * 10 * 8 / 10));
  EXPECT_LT(elapsed, std::chrono::seconds(10));
}

TEST(Faults, WithoutAnOpenPortNothingIsSent) {
  InstanceBlock block;
  ColdStartParams params{};
  // With this port name the cold start succeeds, but the block's port handle stays 0.
  std::strcpy(params.port_name, "NULLDEV");
  params.use_port = 1;
  params.timeout = kShortTimeout;
  params.settings = LineSettings{9600, 8, 2, 0};
  {
    // The capture only keeps the cold start's log lines out of the later checks.
    LogCapture quiet;
    ASSERT_EQ(Kov(KOV_COLD_START, block.get(), &params), KOV_RESULT_OK);
  }
  ASSERT_EQ(block->port.handle, 0u);
  const AddressDescriptor word{0, 0x574D, 0x180A, -1, 16};
  const AddressDescriptor bit{0, 0x4D, 0x3007, 4, 8};
  const struct {
    int32_t command;
    AddressDescriptor descriptor;
    const char* line;
  } cases[] = {
      {KOV_SINGLE_READ, word, "TAVRO> SingleRead() , ret val is 1"},
      {KOV_BLOCK_READ, word, "TAVRO> BlockRead(), ret val is 1"},
      {KOV_SINGLE_WRITE, word, "TAVRO> SingleWrite() , ret val is 1"},
      {KOV_SINGLE_WRITE, bit, "TAVRO> SingleWrite() , ret val is 1"},
      {KOV_BLOCK_WRITE, word, "TAVRO> BlockWrite() , ret val is 1"},
  };
  for (const auto& c : cases) {
    uint8_t buffer[4] = {0xEE, 0xEE, 0x01, 0x00};
    IoRequest io{"OP", 0, c.descriptor, 0, 3, 0, buffer};
    LogCapture log;
    // With no open port every command is refused with result 1, and nothing reaches a line.
    EXPECT_EQ(Kov(c.command, block.get(), &io), KOV_RESULT_REFUSED) << c.line;
    // One line: a bit write makes no inner read.
    EXPECT_EQ(log.lines(), (std::vector<LogLine>{{KOV_LOG_DETAIL, c.line}}));
    // Unlike a run on an open line, a refused command leaves count at 3, the bit unchanged and the
    // buffer untouched.
    EXPECT_EQ(io.count, 3);
    EXPECT_EQ(io.descriptor.bit, c.descriptor.bit);
    EXPECT_EQ(Bytes(buffer, buffer + 4), (Bytes{0xEE, 0xEE, 0x01, 0x00}));
  }
}

}  // namespace
}  // namespace tavro::test
