// The simulator's side of the line, seen from a hand-made client on the
// pseudo-terminal: answers from the memory image, framing, and every fault.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "line_client.h"
#include "line/pty.h"
#include "sim/simulator.h"

namespace tavro::test {
namespace {

using namespace tavro::sim;
using Clock = std::chrono::steady_clock;

// These are the PLC codes as they appear in the second byte of every telegram and response below,
// as in 0C 02 for PS32.
constexpr uint8_t kPs32 = 0x02;
constexpr uint8_t kPs306 = 0x03;

// A started simulator and a client on its port.
struct Bench {
  Simulator sim;
  std::unique_ptr<LineClient> client;

  // Failures to start or to open are recorded with EXPECT, so construction still completes. The
  // client is then opened on whatever port_path() returns, and the test that follows sees the
  // failure through its own exchanges.
  explicit Bench(Options options = {}) : sim(std::move(options)) {
    std::string error;
    EXPECT_TRUE(sim.Start(&error)) << error;
    client = std::make_unique<LineClient>(sim.port_path());
    EXPECT_TRUE(client->is_open());
  }
  // Builds options that differ from the defaults only in the model.
  static Options ForModel(Model model) {
    Options options;
    options.model = model;
    return options;
  }
};

// Both rows read MW12=0x1234 back as two bytes. The data after the count byte 0x02 follows the
// image order, 12 34 for PS32 and 34 12 for PS306, and the last byte is the block check.
TEST(Simulator, AnswersReadRequestsInTheModelsByteOrder) {
  struct Row {
    Model model;
    uint8_t code;
    uint16_t start;
    Bytes response;
  } rows[] = {
      {Model::kPs32, kPs32, 0x3018, {0x0C, 0x02, 0x14, 0x02, 0x12, 0x34, 0x32}},
      {Model::kPs306, kPs306, 0x4098, {0x0C, 0x03, 0x14, 0x02, 0x34, 0x12, 0x33}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.code);
    Bench bench(Bench::ForModel(row.model));
    ASSERT_TRUE(bench.sim.SetOperand("MW12=0x1234", nullptr));
    EXPECT_EQ(bench.client->Exchange(ReadRequest(row.code, row.start, row.start + 1)), row.response);
  }
}

TEST(Simulator, ReadsAnyRangeUpTo64BytesInAddressOrder) {
  Bench bench;
  // The uint16_t cast wraps, so 0xFFE0 + 32 becomes 0x0000 and the 64 values run across the end of
  // the image into its start.
  for (int i = 0; i < 64; ++i) bench.sim.SetByte(static_cast<uint16_t>(0xFFE0 + i), static_cast<uint8_t>(i));
  // 0xFFE0..0x001F wraps round the top of the image.
  const Bytes reply = bench.client->Exchange(ReadRequest(kPs32, 0xFFE0, 0x001F));
  // The 69 bytes are four header bytes, 64 data bytes and one block check; byte 3 carries the
  // count.
  ASSERT_EQ(reply.size(), 69u);
  EXPECT_EQ(reply[3], 64);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(reply[4 + i], i);
  // The last byte must equal the check that WithCheck computes over everything before it.
  EXPECT_EQ(reply, WithCheck(Bytes(reply.begin(), reply.end() - 1)));
  // 65 bytes do not fit a telegram: no answer.
  EXPECT_EQ(bench.client->Exchange(ReadRequest(kPs32, 0x3000, 0x3040)), Bytes{});
}

// Data is stored in the order it arrives, so byte start receives data[0]. The model's byte order
// alone decides that both rows read back MW12 as 0x1234.
TEST(Simulator, StoresGrantedWritesInTheModelsByteOrder) {
  struct Row {
    Model model;
    uint8_t code;
    uint16_t start;
    Bytes data;
  } rows[] = {
      {Model::kPs32, kPs32, 0x3018, {0x12, 0x34}},
      {Model::kPs306, kPs306, 0x4098, {0x34, 0x12}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.code);
    Bench bench(Bench::ForModel(row.model));
    EXPECT_EQ(bench.client->Exchange(WriteRequest(row.code, row.start, row.start + 1)), Bytes{0x06});
    EXPECT_EQ(bench.client->Exchange(DataTelegram(row.code, row.data)), Bytes{0x06});
    EXPECT_EQ(bench.sim.Operand("MW12"), 0x1234);
    EXPECT_EQ(bench.sim.Byte(row.start), row.data[0]);
  }
}

TEST(Simulator, RefusesDataThatNoGrantedRequestAnnounced) {
  Bench bench;
  // No write request at all.
  EXPECT_EQ(bench.client->Exchange(DataTelegram(kPs32, {0xAA})), Bytes{0x15});
  // A length other than the announced one.
  EXPECT_EQ(bench.client->Exchange(WriteRequest(kPs32, 0x3000, 0x3001)), Bytes{0x06});
  // Two bytes were announced for 0x3000..0x3001, so a one-byte data telegram is refused.
  EXPECT_EQ(bench.client->Exchange(DataTelegram(kPs32, {0xAA})), Bytes{0x15});
  // A read request in between ends the granted write.
  EXPECT_EQ(bench.client->Exchange(WriteRequest(kPs32, 0x3000, 0x3000)), Bytes{0x06});
  // Six bytes are the answer to a one-byte read, and that read also withdraws the grant.
  EXPECT_EQ(bench.client->Exchange(ReadRequest(kPs32, 0x3000, 0x3000)).size(), 6u);
  EXPECT_EQ(bench.client->Exchange(DataTelegram(kPs32, {0xAA})), Bytes{0x15});
  // More than 64 bytes cannot be granted.
  EXPECT_EQ(bench.client->Exchange(WriteRequest(kPs32, 0x3000, 0x3040)), Bytes{0x15});
  // None of the refused data reached the image.
  EXPECT_EQ(bench.sim.Byte(0x3000), 0);
  // Three write requests and three data telegrams were sent. The two granted writes give the two
  // acks. The three data telegrams plus the oversized request give the four nacks, and the single
  // read gives the one response.
  const Counters counters = bench.sim.counters();
  EXPECT_EQ(counters.write_requests, 3u);
  EXPECT_EQ(counters.data_telegrams, 3u);
  EXPECT_EQ(counters.acks, 2u);
  EXPECT_EQ(counters.nacks, 4u);
  EXPECT_EQ(counters.responses, 1u);
}

TEST(Simulator, IgnoresTelegramsWithABadBlockCheck) {
  Bench bench;
  // Two entries let the test see whether the bad telegram consumed one: afterwards only the
  // kNoReply entry should remain.
  bench.sim.Script({{FaultKind::kNone}, {FaultKind::kNoReply}});
  Bytes bad = ReadRequest(kPs32, 0x3000, 0x3001);
  // Flipping the lowest bit of the check byte is enough to make the check fail.
  bad.back() ^= 0x01;
  EXPECT_EQ(bench.client->Exchange(bad), Bytes{});
  EXPECT_EQ(bench.sim.ScriptLeft(), 1u) << "a bad telegram takes its script entry";
  EXPECT_EQ(bench.sim.counters().bad_telegrams, 1u);
  EXPECT_EQ(bench.sim.counters().read_requests, 0u);
  const auto transcript = bench.sim.Transcript();
  ASSERT_EQ(transcript.size(), 1u);
  EXPECT_EQ(transcript[0].bytes, bad);
  // The bad telegram still reaches the transcript, named by its kind and marked with a bad check.
  EXPECT_EQ(transcript[0].check, Check::kBad);
  EXPECT_EQ(transcript[0].what, "read request");
}

// On a line shared with other PLCs, a telegram with another PLC code is
// another PLC's: no answer, whatever it asks, and no effect on this PLC's
// own exchange. Each reply below is checked whole, so an answer to a foreign
// telegram that came late would show up in the next exchange.
TEST(Simulator, AnswersOnlyTelegramsWithItsOwnPlcCode) {
  struct Row {
    Model model;
    uint8_t own;
    uint8_t foreign;
    uint16_t start;
  } rows[] = {
      {Model::kPs32, kPs32, kPs306, 0x3018},
      {Model::kPs306, kPs306, kPs32, 0x4098},
      {Model::kPs32, kPs32, 0x07, 0x3018},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.foreign);
    Bench bench(Bench::ForModel(row.model));
    ASSERT_TRUE(bench.sim.SetOperand("MW12=0x1234", nullptr));
    // A foreign telegram must not consume this single entry, so it is still there after the two
    // foreign requests.
    bench.sim.Script({{FaultKind::kNone}});
    EXPECT_EQ(bench.client->Exchange(ReadRequest(row.foreign, row.start, row.start + 1)), Bytes{});
    EXPECT_EQ(bench.client->Exchange(WriteRequest(row.foreign, row.start, row.start + 1)), Bytes{});
    EXPECT_EQ(bench.sim.ScriptLeft(), 1u) << "a foreign telegram draws no fault";
    // Granted to this PLC, the write survives another PLC's data telegram.
    EXPECT_EQ(bench.client->Exchange(WriteRequest(row.own, row.start, row.start + 1)), Bytes{0x06});
    // Another PLC's data telegram gets no answer and does not end this PLC's grant, so the next
    // own data telegram is stored.
    EXPECT_EQ(bench.client->Exchange(DataTelegram(row.foreign, {0xAA, 0xBB})), Bytes{});
    EXPECT_EQ(bench.client->Exchange(DataTelegram(row.own, {0x56, 0x78})), Bytes{0x06});
    EXPECT_EQ(bench.sim.Byte(row.start), 0x56);
    EXPECT_EQ(bench.sim.Byte(static_cast<uint16_t>(row.start + 1)), 0x78);

    const Counters counters = bench.sim.counters();
    // The three foreign telegrams are the read, the write and the data. Only the own write and
    // data are counted as such, and each of them got an ack.
    EXPECT_EQ(counters.foreign_telegrams, 3u);
    EXPECT_EQ(counters.read_requests, 0u);
    EXPECT_EQ(counters.write_requests, 1u);
    EXPECT_EQ(counters.data_telegrams, 1u);
    EXPECT_EQ(counters.acks, 2u);
    const auto transcript = bench.sim.Transcript();
    // The seven entries are foreign read, foreign write, own write request, its ack, foreign data,
    // own data and its ack. A foreign telegram is still checked, hence kOk at index 0.
    ASSERT_EQ(transcript.size(), 7u);
    EXPECT_EQ(transcript[0].what, "foreign read request");
    EXPECT_EQ(transcript[0].check, Check::kOk);
    EXPECT_EQ(transcript[1].what, "foreign write request");
    EXPECT_EQ(transcript[4].what, "foreign data");
  }
}

// A bad block check leaves the PLC code in doubt: such a telegram is counted
// as bad, not as foreign.
TEST(Simulator, CountsAForeignTelegramWithABadCheckAsBad) {
  Bench bench;
  // The telegram carries PS306's code on a PS32 simulator, so with a good check it would count as
  // foreign.
  Bytes bad = ReadRequest(kPs306, 0x3000, 0x3001);
  bad.back() ^= 0x01;
  EXPECT_EQ(bench.client->Exchange(bad), Bytes{});
  EXPECT_EQ(bench.sim.counters().bad_telegrams, 1u);
  EXPECT_EQ(bench.sim.counters().foreign_telegrams, 0u);
}

TEST(Simulator, SkipsBytesThatCannotStartATelegram) {
  Bench bench;
  const Bytes noise{0xFF, 0x00, 0x0C, 0x02, 0x99};  // the lead byte, then no known kind
  Bytes line = noise;
  const Bytes request = ReadRequest(kPs32, 0x3000, 0x3000);
  line.insert(line.end(), request.begin(), request.end());
  // Only the 6-byte answer to the request comes back, so none of the noise was taken as a
  // telegram.
  EXPECT_EQ(bench.client->Exchange(line).size(), 6u);
  const auto transcript = bench.sim.Transcript();
  ASSERT_GE(transcript.size(), 2u);
  // The five noise bytes form a single skipped entry ahead of the request.
  EXPECT_EQ(transcript[0].what, "skipped");
  EXPECT_EQ(transcript[0].bytes, noise);
  EXPECT_EQ(transcript[1].bytes, request);
  EXPECT_EQ(transcript[1].check, Check::kOk);
}

TEST(Simulator, DropsATelegramThatStallsAndFindsTheNextOne) {
  Options options;
  options.stall_ms = 100;
  Bench bench(options);
  // These are the first four bytes of a read request, the same prefix as in the trace test, sent
  // alone.
  const Bytes part{0x0C, 0x02, 0x82, 0x30};
  ASSERT_TRUE(bench.client->Send(part));
  // 300 ms is three times stall_ms, so the simulator must have given up on the fragment before the
  // full request comes.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(bench.client->Exchange(ReadRequest(kPs32, 0x3000, 0x3000)).size(), 6u);
  const auto transcript = bench.sim.Transcript();
  ASSERT_GE(transcript.size(), 2u);
  EXPECT_EQ(transcript[0].bytes, part);
  EXPECT_EQ(transcript[0].what, "incomplete, dropped");
}

// Says which telegram of an exchange a fault row targets; kData is the data telegram of a granted
// write.
enum class Step { kRead, kWrite, kData };

struct FaultRow {
  const char* name;
  Step step;
  Fault fault;
  Bytes reply;
  bool applied;  // counted as a fault
};

// MW12 = 0x1234 on a PS32: the plain response is 0C 02 14 02 12 34 32.
const Bytes kResponse{0x0C, 0x02, 0x14, 0x02, 0x12, 0x34, 0x32};

// Expected output when a whole reply is sent twice.
Bytes Twice(const Bytes& bytes) {
  Bytes out = bytes;
  out.insert(out.end(), bytes.begin(), bytes.end());
  return out;
}

// Appends tail to a copy of head, for garbage placed before a reply and for held replies ahead of
// an ack.
Bytes After(Bytes head, const Bytes& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// Several rows pin the defaults a fault uses when given no parameter. kTruncate drops the last
// byte, and kBadLength writes 0x03 for the count 0x02 with a recomputed check. kGarbage sends FF
// EE DD, and kCorruptByte inverts the last data byte, so 0x34 becomes 0xCB. A fault that does not
// fit the reply, such as a nack on a read or truncating beyond 7 bytes, leaves the reply plain and
// is not counted.
const FaultRow kFaultRows[] = {
    {"none", Step::kRead, {FaultKind::kNone}, kResponse, false},
    {"no reply", Step::kRead, {FaultKind::kNoReply}, {}, true},
    {"truncate to 3", Step::kRead, {FaultKind::kTruncate, 3}, {0x0C, 0x02, 0x14}, true},
    {"truncate by default drops the check",
     Step::kRead,
     {FaultKind::kTruncate},
     {0x0C, 0x02, 0x14, 0x02, 0x12, 0x34},
     true},
    {"truncate beyond the reply", Step::kRead, {FaultKind::kTruncate, 20}, kResponse, false},
    {"bad block check", Step::kRead, {FaultKind::kBadLrc}, {0x0C, 0x02, 0x14, 0x02, 0x12, 0x34, 0xCD}, true},
    {"bad length, right check",
     Step::kRead,
     {FaultKind::kBadLength},
     WithCheck({0x0C, 0x02, 0x14, 0x03, 0x12, 0x34}),
     true},
    {"bad length given",
     Step::kRead,
     {FaultKind::kBadLength, 9},
     WithCheck({0x0C, 0x02, 0x14, 0x09, 0x12, 0x34}),
     true},
    {"garbage first", Step::kRead, {FaultKind::kGarbage}, After({0xFF, 0xEE, 0xDD}, kResponse), true},
    {"two bytes of garbage", Step::kRead, {FaultKind::kGarbage, 2}, After({0xFF, 0xEE}, kResponse), true},
    {"twice", Step::kRead, {FaultKind::kDouble}, Twice(kResponse), true},
    {"corrupt the last data byte",
     Step::kRead,
     {FaultKind::kCorruptByte},
     {0x0C, 0x02, 0x14, 0x02, 0x12, 0xCB, 0x32},
     true},
    {"corrupt byte 1", Step::kRead, {FaultKind::kCorruptByte, 1}, {0x0C, 0xFD, 0x14, 0x02, 0x12, 0x34, 0x32}, true},
    {"permission refusal does not fit a read", Step::kRead, {FaultKind::kNackPermission}, kResponse, false},
    {"confirmation refusal does not fit a read", Step::kRead, {FaultKind::kNackConfirm}, kResponse, false},
    {"write granted", Step::kWrite, {FaultKind::kNone}, {0x06}, false},
    {"permission refused", Step::kWrite, {FaultKind::kNackPermission}, {0x15}, true},
    {"permission refused with a code", Step::kWrite, {FaultKind::kNackPermission, 0x21}, {0x21}, true},
    {"no permission", Step::kWrite, {FaultKind::kNoReply}, {}, true},
    {"garbage before the permission", Step::kWrite, {FaultKind::kGarbage, 1}, {0xFF, 0x06}, true},
    {"bad block check does not fit an ack", Step::kWrite, {FaultKind::kBadLrc}, {0x06}, false},
    {"bad length does not fit an ack", Step::kWrite, {FaultKind::kBadLength}, {0x06}, false},
    {"an ack has no data byte to corrupt", Step::kWrite, {FaultKind::kCorruptByte}, {0x06}, false},
    {"corrupt the ack itself", Step::kWrite, {FaultKind::kCorruptByte, 0}, {0xF9}, true},
    {"truncated ack", Step::kWrite, {FaultKind::kTruncate}, {}, true},
    {"data confirmed", Step::kData, {FaultKind::kNone}, {0x06}, false},
    {"confirmation refused", Step::kData, {FaultKind::kNackConfirm}, {0x15}, true},
    {"confirmation refused with a code", Step::kData, {FaultKind::kNackConfirm, 0x04}, {0x04}, true},
    {"no confirmation", Step::kData, {FaultKind::kNoReply}, {}, true},
    {"confirmation twice", Step::kData, {FaultKind::kDouble}, {0x06, 0x06}, true},
};

TEST(Simulator, ScriptedFaults) {
  for (const FaultRow& row : kFaultRows) {
    SCOPED_TRACE(row.name);
    Bench bench;
    ASSERT_TRUE(bench.sim.SetOperand("MW12=0x1234", nullptr));
    Bytes reply;
    switch (row.step) {
      case Step::kRead:
        bench.sim.Script({row.fault});
        reply = bench.client->Exchange(ReadRequest(kPs32, 0x3018, 0x3019));
        break;
      case Step::kWrite:
        bench.sim.Script({row.fault});
        reply = bench.client->Exchange(WriteRequest(kPs32, 0x3018, 0x3019));
        break;
      case Step::kData: {
        // The write request takes the first, empty entry, so the row's fault falls on the data
        // telegram.
        bench.sim.Script({Fault{}, row.fault});
        ASSERT_EQ(bench.client->Exchange(WriteRequest(kPs32, 0x3018, 0x3019)), Bytes{0x06});
        reply = bench.client->Exchange(DataTelegram(kPs32, {0xAB, 0xCD}));
        // Any reply starting with 0x06 counts as confirmation, so the "confirmation twice" row
        // stores the data too.
        const bool confirmed = reply.size() >= 1 && reply[0] == 0x06;
        EXPECT_EQ(bench.sim.Operand("MW12"), confirmed ? 0xABCD : 0x1234) << "stored only when confirmed";
        break;
      }
    }
    // The replies are compared as hex strings so a failure prints both byte sequences readably.
    EXPECT_EQ(Hex(reply), Hex(row.reply));
    // Every row uses up its entries, whether the fault applied or not.
    EXPECT_EQ(bench.sim.ScriptLeft(), 0u);
    // faults is indexed by fault kind. A fault that did not fit the reply leaves its counter at
    // zero.
    EXPECT_EQ(bench.sim.counters().faults[static_cast<int>(row.fault.kind)], row.applied ? 1u : 0u);
  }
}

TEST(Simulator, DelaysTheReplyAndSpacesItsBytes) {
  Bench bench;
  // The 200 and 20 are the delay before the reply and the gap between its bytes, matching the
  // bound below.
  bench.sim.Script({{FaultKind::kDelay, 200, 20}});
  ASSERT_TRUE(bench.client->Send(ReadRequest(kPs32, 0x3018, 0x3019)));
  const auto start = Clock::now();
  const Bytes first = bench.client->Collect(1000, 1);
  const auto first_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  const Bytes rest = bench.client->Collect(500, 6);
  const auto all_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  EXPECT_EQ(After(first, rest).size(), 7u);
  // The first byte may come up to 10 ms short of the 200 ms delay.
  EXPECT_GE(first_ms, 190);
  // The last byte cannot leave before the delay and six gaps, however late
  // this thread took the first one (which shortens all_ms - first_ms).
  EXPECT_GE(all_ms, 200 + 6 * 20 - 10);
  EXPECT_EQ(bench.sim.counters().faults[static_cast<int>(FaultKind::kDelay)], 1u);
}

// A telegram that comes while the PLC is still busy with an answer (here
// waiting out a delay) is answered afterwards, or dropped by a PLC told so.
TEST(Simulator, TelegramWhileAnsweringIsAnsweredAfterwardsOrDropped) {
  for (const WhileAnswering mode : {WhileAnswering::kAnswerAfter, WhileAnswering::kDrop}) {
    SCOPED_TRACE(mode == WhileAnswering::kDrop ? "drop" : "answer afterwards");
    Options options;
    options.while_answering = mode;
    Bench bench(options);
    ASSERT_TRUE(bench.sim.SetOperand("MW12=0x1234", nullptr));
    // The first request's answer is delayed 200 ms, and the second request is sent 50 ms in, while
    // the simulator is still waiting.
    bench.sim.Script({{FaultKind::kDelay, 200}});
    ASSERT_TRUE(bench.client->Send(ReadRequest(kPs32, 0x3018, 0x3019)));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(bench.client->Send(ReadRequest(kPs32, 0x3018, 0x3019)));
    // 14 bytes are two 7-byte responses; in drop mode only one arrives.
    const Bytes answers = bench.client->Collect(1500, 400, 14);
    EXPECT_EQ(answers, mode == WhileAnswering::kDrop ? kResponse : Twice(kResponse));
    // The line is free again once the answer is out.
    EXPECT_EQ(bench.client->Exchange(ReadRequest(kPs32, 0x3018, 0x3019)), kResponse);
    const auto transcript = bench.sim.Transcript();
    // Drop mode records the busy request under its own label, which is counted here.
    const auto dropped = std::count_if(transcript.begin(), transcript.end(), [](const TranscriptEntry& entry) {
      return entry.what == "read request (dropped: busy answering)";
    });
    EXPECT_EQ(dropped, mode == WhileAnswering::kDrop ? 1 : 0);
  }
}

// A late reply goes out when the next telegram comes in, ahead of that
// telegram's own answer; whatever the telegram is, and however long the wait.
TEST(Simulator, SendsALateReplyWhenTheNextTelegramArrives) {
  Bench bench;
  ASSERT_TRUE(bench.sim.SetOperand("MW12=0x1234", nullptr));
  ASSERT_TRUE(bench.sim.SetOperand("MW13=0x5678", nullptr));
  // Each kLate holds back the reply to the telegram it falls on.
  bench.sim.Script({{FaultKind::kLate}, {FaultKind::kLate}});
  EXPECT_EQ(bench.client->Exchange(ReadRequest(kPs32, 0x3018, 0x3019), 150, 400), Bytes{}) << "held back";
  // The second reply is held in its turn: only the first comes out.
  EXPECT_EQ(bench.client->Exchange(ReadRequest(kPs32, 0x301A, 0x301B)), kResponse);
  // The write request, with no script left, releases the held response for MW13 (56 78) and then
  // gets its own ack.
  EXPECT_EQ(bench.client->Exchange(WriteRequest(kPs32, 0x3018, 0x3019)),
            After(WithCheck({0x0C, 0x02, 0x14, 0x02, 0x56, 0x78}), {0x06}));
  // A late permission still grants the write it answers.
  bench.sim.Script({{FaultKind::kLate}});
  EXPECT_EQ(bench.client->Exchange(WriteRequest(kPs32, 0x3018, 0x3019), 150, 400), Bytes{});
  // The data telegram releases the held permission 0x06 and is confirmed in its turn, so two acks
  // arrive and the data is stored.
  EXPECT_EQ(bench.client->Exchange(DataTelegram(kPs32, {0xAB, 0xCD})), Twice({0x06}));
  EXPECT_EQ(bench.sim.Operand("MW12"), 0xABCD);
  // The three held replies are two read responses and one permission.
  EXPECT_EQ(bench.sim.counters().faults[static_cast<int>(FaultKind::kLate)], 3u);
}

TEST(Simulator, PacesItsBytesAtTheLineRate) {
  Options options;
  options.pace_baud = 1200;  // 11 bits: 9.2 ms a byte
  Bench bench(options);
  const auto start = Clock::now();
  // Reading 0x3000..0x3003 takes an 8-byte request, and the answer is 9 bytes: header, four data
  // bytes and the check.
  ASSERT_TRUE(bench.client->Send(ReadRequest(kPs32, 0x3000, 0x3003)));
  const Bytes first = bench.client->Collect(1000, 1);
  const Bytes rest = bench.client->Collect(500, 8);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  EXPECT_EQ(first.size() + rest.size(), 9u);
  // The request's 8 characters and the answer's 9, counted from the request:
  // how late this thread took the first byte does not shorten it.
  EXPECT_GE(ms, 17 * 11 * 1000.0 / 1200 - 0.01);
}

// Milliseconds since `start`.
double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One character at `baud` with 11 bits a character, in ms.
double CharacterMs(uint32_t baud) { return 11 * 1000.0 / baud; }

TEST(Simulator, AnswersOnceTheTelegramHasArrivedAndThePlcHasThought) {
  struct Row {
    const char* name;
    uint32_t pace_baud;
    int turnaround_ms;
    bool data;  // the data telegram of a granted write, else `telegram`
    Bytes telegram;
    size_t reply;  // bytes of the answer
  };
  const Bytes read = ReadRequest(kPs32, 0x3018, 0x3019);
  // The range 0x3000..0x303F grants the full 64 bytes that the data row sends.
  const Bytes write = WriteRequest(kPs32, 0x3000, 0x303F);
  const Row rows[] = {
      {"read request, paced", 9600, 0, false, read, 7},
      {"read request, paced, turnaround", 9600, 20, false, read, 7},
      {"write request, paced, turnaround", 9600, 20, false, write, 1},
      {"64-byte data telegram, paced, turnaround", 9600, 20, true, DataTelegram(kPs32, Bytes(64, 0x5A)), 1},
      {"read request, turnaround only", 0, 30, false, read, 7},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Options options;
    options.pace_baud = row.pace_baud;
    options.turnaround_ms = row.turnaround_ms;
    Bench bench(options);
    if (row.data) {
      // The data row needs a granted write first, done before the timing starts.
      ASSERT_EQ(bench.client->Exchange(write), Bytes{0x06});
    }
    const auto characters = static_cast<double>(row.telegram.size() + row.reply);
    // The line time is every character of the telegram and the answer at the baud, plus the
    // turnaround. For the paced read at 9600 that is 15 * 11 * 1000 / 9600 = 17.2 ms; with
    // pace_baud 0 only the turnaround counts.
    const double line_ms = (row.pace_baud == 0 ? 0 : characters * CharacterMs(row.pace_baud)) + row.turnaround_ms;
    const auto start = Clock::now();
    ASSERT_TRUE(bench.client->Send(row.telegram));
    const Bytes reply = bench.client->Collect(1000, 500, row.reply);
    const double ms = MsSince(start);
    EXPECT_EQ(reply.size(), row.reply);
    // Never before a real line could have carried it all; how close it comes
    // is shown through the driver by line_time_test.
    EXPECT_GE(ms, line_ms - 0.01);
    // The upper bound allows 500 ms of slack for scheduling.
    EXPECT_LT(ms, line_ms + 500);
  }
}

// A telegram that comes while the simulator is still sending is timed from
// its own first byte, not from the end of the answer in flight: the two
// directions of a line are independent.
TEST(Simulator, TimesATelegramThatComesWhileAnAnswerIsGoingOut) {
  Options options;
  options.pace_baud = 1200;  // 9.2 ms a character
  Bench bench(options);
  const Bytes request = ReadRequest(kPs32, 0x3000, 0x3003);  // answered with 9 bytes
  const double character_ms = CharacterMs(1200);
  // Request 1 arrives after 8 characters and its answer's first byte after 9,
  // when request 2 goes out; that arrives 8 characters later, just as answer 1
  // ends after 17, and answer 2 ends after 26. A simulator deaf while sending
  // would take request 2 in only after 17 and be done after 34. A late test
  // thread sends request 2 later; the bound follows it.
  double best_excess_ms = 1e9;
  // Up to three attempts are made, stopping once one lands within four characters (about 36.7 ms)
  // of the bound, so a single slow run does not decide the result.
  for (int attempt = 0; attempt < 3 && best_excess_ms > 4 * character_ms; ++attempt) {
    const auto start = Clock::now();
    ASSERT_TRUE(bench.client->Send(request));
    const Bytes first = bench.client->Collect(1000, 1);
    ASSERT_FALSE(first.empty());
    const double second_ms = MsSince(start);
    ASSERT_TRUE(bench.client->Send(request));
    // 18 bytes are the two 9-byte answers.
    const Bytes rest = bench.client->Collect(1000, 500, 18 - first.size());
    const double ms = MsSince(start);
    ASSERT_EQ(first.size() + rest.size(), 18u);
    // Request 2 cannot arrive until 8 characters after it was sent, and answer 2 cannot start
    // before answer 1 ends at 17 characters; answer 2 then takes 9 more. With second_ms at 9
    // characters this gives max(17, 17) + 9 = 26 characters, about 238 ms.
    const double line_ms = std::max(second_ms + 8 * character_ms, 17 * character_ms) + 9 * character_ms;
    EXPECT_GE(ms, line_ms - 0.01);
    best_excess_ms = std::min(best_excess_ms, ms - line_ms);
  }
  // A simulator deaf while sending would exceed the bound by about 8 characters, 34 against 26,
  // which is twice the four allowed.
  EXPECT_LE(best_excess_ms, 4 * character_ms);
}

TEST(Simulator, ScriptComesFirstThenTheRates) {
  Bench bench;
  FaultRates always_silent;
  always_silent.no_reply = 1;
  // A no_reply rate of 1 silences every drawn reply, yet the script is still used up first.
  bench.sim.SetRates(always_silent);
  bench.sim.Script({{FaultKind::kNone}, {FaultKind::kDouble}});
  const Bytes request = ReadRequest(kPs32, 0x3018, 0x3019);
  EXPECT_EQ(bench.client->Exchange(request).size(), 7u);
  // The scripted kDouble doubles the 7-byte response.
  EXPECT_EQ(bench.client->Exchange(request).size(), 14u);
  EXPECT_EQ(bench.client->Exchange(request).size(), 0u);
  EXPECT_EQ(bench.client->Exchange(request).size(), 0u);
  bench.sim.SetRates(FaultRates{});
  EXPECT_EQ(bench.client->Exchange(request).size(), 7u);
  // Only the two drawn silences count as kNoReply.
  EXPECT_EQ(bench.sim.counters().faults[static_cast<int>(FaultKind::kNoReply)], 2u);
}

TEST(Simulator, DrawnNackRefusesPermissionOrConfirmation) {
  Options options;
  options.rates.nack = 1;
  Bench bench(options);
  EXPECT_EQ(bench.client->Exchange(WriteRequest(kPs32, 0x3000, 0x3000)), Bytes{0x15});
  EXPECT_EQ(bench.client->Exchange(ReadRequest(kPs32, 0x3000, 0x3000)).size(), 6u) << "a read has no nack";
  // A scripted empty fault takes precedence over the rates, so the write is granted and the drawn
  // nack falls on the data telegram instead.
  bench.sim.Script({Fault{}});
  EXPECT_EQ(bench.client->Exchange(WriteRequest(kPs32, 0x3000, 0x3000)), Bytes{0x06});
  EXPECT_EQ(bench.client->Exchange(DataTelegram(kPs32, {0x01})), Bytes{0x15});
  const Counters counters = bench.sim.counters();
  EXPECT_EQ(counters.faults[static_cast<int>(FaultKind::kNackPermission)], 1u);
  EXPECT_EQ(counters.faults[static_cast<int>(FaultKind::kNackConfirm)], 1u);
}

TEST(Simulator, TranscriptHoldsBothDirectionsInOrder) {
  Bench bench;
  // The entries apply in order to the first read response, the write's ack, the data's ack and the
  // second read response.
  bench.sim.Script({{FaultKind::kGarbage, 1}, Fault{}, Fault{}, {FaultKind::kBadLrc}});
  const Bytes read = ReadRequest(kPs32, 0x3018, 0x3019);
  bench.client->Exchange(read);
  bench.client->Exchange(WriteRequest(kPs32, 0x3018, 0x3018));
  bench.client->Exchange(DataTelegram(kPs32, {0x77}));
  bench.client->Exchange(read);
  struct Expected {
    Direction direction;
    Check check;
    const char* what;
  } expected[] = {
      {Direction::kToPlc, Check::kOk, "read request"}, {Direction::kFromPlc, Check::kNone, "garbage"},
      {Direction::kFromPlc, Check::kOk, "response"},   {Direction::kToPlc, Check::kOk, "write request"},
      {Direction::kFromPlc, Check::kNone, "ack"},      {Direction::kToPlc, Check::kOk, "data"},
      {Direction::kFromPlc, Check::kNone, "ack"},      {Direction::kToPlc, Check::kOk, "read request"},
      {Direction::kFromPlc, Check::kBad, "response"},
  };
  const auto transcript = bench.sim.Transcript();
  ASSERT_EQ(transcript.size(), std::size(expected));
  for (size_t i = 0; i < transcript.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(transcript[i].direction, expected[i].direction);
    EXPECT_EQ(transcript[i].check, expected[i].check);
    EXPECT_EQ(transcript[i].what, expected[i].what);
    if (i > 0) {
      // Times must never go backwards along the transcript.
      EXPECT_GE(transcript[i].time_s, transcript[i - 1].time_s);
    }
  }
  EXPECT_EQ(transcript[0].bytes, read);
  // The image was never written in this test, so the response carries 00 00; the garbage byte is
  // its own entry ahead of it.
  EXPECT_EQ(transcript[2].bytes, WithCheck({0x0C, 0x02, 0x14, 0x02, 0x00, 0x00}));
  EXPECT_EQ(transcript[1].bytes, Bytes{0xFF});
  const Counters counters = bench.sim.counters();
  EXPECT_EQ(counters.read_requests, 2u);
  EXPECT_EQ(counters.write_requests, 1u);
  EXPECT_EQ(counters.data_telegrams, 1u);
  EXPECT_EQ(counters.responses, 2u);
  EXPECT_EQ(counters.acks, 2u);
  bench.sim.ClearTranscript();
  EXPECT_TRUE(bench.sim.Transcript().empty());
}

TEST(Simulator, TraceWritesOneLinePerTelegram) {
  char* text = nullptr;
  size_t size = 0;
  // open_memstream collects the trace in memory. text and size are valid only after fclose, and
  // text must then be freed.
  std::FILE* stream = open_memstream(&text, &size);
  {
    Options options;
    options.trace = stream;
    Bench bench(options);
    bench.client->Exchange(ReadRequest(kPs32, 0x3018, 0x3019));
  }
  // The bench was destroyed at the end of the block above, so the simulator is gone before the
  // stream is closed.
  std::fclose(stream);
  const std::string trace(text, size);
  std::free(text);
  // Stamped with the local wall-clock time, as tavro's trace is.
  const std::regex line(
      "(\\d\\d):(\\d\\d):(\\d\\d)\\.\\d{6} "
      "(>> PLC  read request          check OK   0C 02 82 30 18 30 19 81|"
      "<< PLC  response              check OK   0C 02 14 02 00 00 14)");
  std::istringstream lines(trace);
  std::string text_line;
  int matched = 0;
  while (std::getline(lines, text_line)) {
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(text_line, parts, line)) << text_line;
    ++matched;
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // Stamp and clock are compared as seconds of the day, with the distance taken round midnight.
    // For example, 23:59:50 (86390) against 00:00:05 (5) is 86385 apart one way and 15 the other.
    const int stamp = std::stoi(parts[1]) * 3600 + std::stoi(parts[2]) * 60 + std::stoi(parts[3]);
    const int clock = local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
    const int apart = std::abs(clock - stamp);
    EXPECT_LE(std::min(apart, 86400 - apart), 60) << text_line;
  }
  // One line is expected for the request and one for the response.
  EXPECT_EQ(matched, 2) << trace;
}

TEST(Simulator, LinkExistsWhileRunning) {
  // The pid in the folder name keeps concurrent test processes apart.
  const auto dir = std::filesystem::temp_directory_path() / ("tavro-sim-link-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  Options options;
  options.link_path = (dir / "plc").string();
  {
    Simulator sim(options);
    ASSERT_TRUE(sim.Start(nullptr));
    EXPECT_EQ(std::filesystem::read_symlink(options.link_path), sim.port_path());
    LineClient client(options.link_path);
    EXPECT_EQ(client.Exchange(ReadRequest(kPs32, 0x3000, 0x3000)).size(), 6u);
    sim.Stop();
    // symlink_status looks at the link itself, so this checks that Stop removed the link, not its
    // target.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(options.link_path)));
  }
  // Never over a file.
  std::ofstream(options.link_path) << "keep";
  Simulator sim(options);
  std::string error;
  EXPECT_FALSE(sim.Start(&error));
  EXPECT_NE(error.find("not a symbolic link"), std::string::npos) << error;
  EXPECT_FALSE(sim.running());
  // The refused start leaves the file as it was.
  EXPECT_TRUE(std::filesystem::is_regular_file(options.link_path));
  std::filesystem::remove_all(dir);
}

TEST(Simulator, TakesOverOnlyAStaleLink) {
  const auto dir = std::filesystem::temp_directory_path() / ("tavro-sim-owner-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  Options options;
  options.link_path = (dir / "plc").string();
  // Left behind by a simulator that was killed: replaced.
  std::filesystem::create_symlink("/dev/pts/9999", options.link_path);
  Simulator first(options);
  std::string error;
  ASSERT_TRUE(first.Start(&error)) << error;
  EXPECT_EQ(std::filesystem::read_symlink(options.link_path), first.port_path());

  // Served by a running simulator: kept.
  Simulator second(options);
  EXPECT_FALSE(second.Start(&error));
  // Both simulators run in this process, so the pid named is this process's own.
  EXPECT_NE(error.find("another running simulator (pid " + std::to_string(getpid()) + ")"), std::string::npos) << error;
  EXPECT_FALSE(second.running());
  EXPECT_EQ(std::filesystem::read_symlink(options.link_path), first.port_path());
  LineClient client(options.link_path);
  // The link still leads to the first simulator, which keeps answering.
  EXPECT_EQ(client.Exchange(ReadRequest(kPs32, 0x3000, 0x3000)).size(), 6u);

  // Once the first has stopped, the link is free again.
  first.Stop();
  ASSERT_TRUE(second.Start(&error)) << error;
  EXPECT_EQ(std::filesystem::read_symlink(options.link_path), second.port_path());
  second.Stop();
  std::filesystem::remove_all(dir);
}

TEST(Simulator, SaysWhyTheLinkCannotBeMade) {
  const auto dir = std::filesystem::temp_directory_path() / ("tavro-sim-nolink-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "file") << "x";
  const struct {
    std::filesystem::path link;
    std::string says;
  } rows[] = {
      {dir / "missing" / "plc", "the folder " + (dir / "missing").string() + " does not exist"},
      {dir / "file" / "plc", "the folder " + (dir / "file").string() + " is not a folder"},
  };
  for (const auto& row : rows) {
    Options options;
    options.link_path = row.link.string();
    Simulator sim(options);
    std::string error;
    EXPECT_FALSE(sim.Start(&error));
    EXPECT_NE(error.find(row.says), std::string::npos) << error;
    // The message must not be built from an errno of zero, which strerror renders as "Success" on
    // glibc.
    EXPECT_EQ(error.find("Success"), std::string::npos) << error;
  }
  std::filesystem::remove_all(dir);
}

TEST(Simulator, HangupIsSeenByTheClientAndRemovesTheLink) {
  const auto dir = std::filesystem::temp_directory_path() / ("tavro-sim-hangup-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  Options options;
  options.link_path = (dir / "plc").string();
  Bench bench(options);
  EXPECT_TRUE(bench.sim.running());
  // This thread hangs up 50 ms in, while the test thread is blocked in poll.
  std::thread cut([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    bench.sim.Hangup();
  });
  pollfd entry{bench.client->fd(), POLLIN, 0};
  const auto start = Clock::now();
  // poll must return for the hang-up well inside 2 s of its 5 s limit.
  ASSERT_EQ(poll(&entry, 1, 5000), 1);
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(), 2000);
  EXPECT_TRUE(entry.revents & POLLHUP);
  cut.join();
  EXPECT_FALSE(bench.sim.running());
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(options.link_path)));
  std::filesystem::remove_all(dir);
}

// Attached to a device, the simulator is the device's user; here the device
// is a pseudo-terminal's slave and the test writes on its master.
TEST(Simulator, ServesAnExistingDevice) {
  line::PtyPair cable = line::PtyPair::Open(nullptr);
  ASSERT_TRUE(cable.is_open());
  Options options;
  options.device = cable.slave_path();
  options.device_line.baud = 19200;
  Simulator sim(options);
  std::string error;
  ASSERT_TRUE(sim.Start(&error)) << error;
  // In device mode the given path is the port, so port_path() is the slave's path rather than one
  // the simulator created.
  EXPECT_EQ(sim.port_path(), cable.slave_path());
  const Bytes request = ReadRequest(kPs32, 0x3000, 0x3000);
  ASSERT_EQ(::write(cable.master(), request.data(), request.size()), static_cast<ssize_t>(request.size()));
  Bytes reply;
  // Reads until the six-byte answer to a one-byte read is complete, stopping early if 2 s pass
  // without data or a read fails.
  while (reply.size() < 6) {
    pollfd entry{cable.master(), POLLIN, 0};
    if (poll(&entry, 1, 2000) != 1) break;
    uint8_t chunk[16];
    const ssize_t n = ::read(cable.master(), chunk, sizeof chunk);
    if (n <= 0) break;
    reply.insert(reply.end(), chunk, chunk + n);
  }
  // An empty image answers with count 01 and one 00 byte.
  EXPECT_EQ(reply, WithCheck({0x0C, 0x02, 0x14, 0x01, 0x00}));
  sim.Stop();

  options.device = "/nonexistent/ttyS9";
  Simulator missing(options);
  EXPECT_FALSE(missing.Start(&error));
  // Start fails, and the error names the missing device.
  EXPECT_NE(error.find("/nonexistent/ttyS9"), std::string::npos) << error;
}

TEST(Simulator, SavesAndLoadsTheImage) {
  const auto dir = std::filesystem::temp_directory_path() / ("tavro-sim-image-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string file = (dir / "image.bin").string();
  Simulator first(Options{});
  first.SetByte(0, 0x11);
  first.SetByte(0xFFFF, 0x22);
  ASSERT_TRUE(first.SetOperand("MW12=0xBEEF", nullptr));
  ASSERT_TRUE(first.SaveImage(file, nullptr));
  // The saved image is the raw 65536 bytes, one per address.
  EXPECT_EQ(std::filesystem::file_size(file), 65536u);
  Simulator second(Options{});
  ASSERT_TRUE(second.LoadImage(file, nullptr));
  EXPECT_EQ(second.Image(), first.Image());
  EXPECT_EQ(second.Operand("MW12"), 0xBEEF);

  std::filesystem::resize_file(file, 100);
  std::string error;
  EXPECT_FALSE(second.LoadImage(file, &error));
  // Truncated to 100 bytes, the file is refused, and the error states the size it must have.
  EXPECT_NE(error.find("65536"), std::string::npos) << error;
  EXPECT_FALSE(second.LoadImage((dir / "missing").string(), &error));
  // Neither failed load touched the image loaded before.
  EXPECT_EQ(second.Operand("MW12"), 0xBEEF) << "a failed load keeps the image";
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tavro::test
