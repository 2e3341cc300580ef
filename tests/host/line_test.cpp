// Lines against the simulated PLC: reads and writes of operands and typed
// points, every failure reason with the driver's lines, rounds of a plan
// with a failing block, lines of both models in one process, the log
// callback and the one-thread rule.
#include <gtest/gtest.h>
#include <tavro/host.hpp>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/host/plc_on_pty.h"

namespace tavro::test {
namespace {

using host::Model;
using host::Point;
using host::Reason;
using host::Type;
using host::WordOrder;

// Every test that loops over these runs once per model, each time against a fresh simulated PLC of
// that model.
constexpr Model kModels[] = {Model::kPs32, Model::kPs306};

// Reads the operand straight from the simulator's memory, bypassing the line, so a check sees what
// the PLC really holds; 0xDEAD is returned when the simulator gives no value, so such a miss fails
// the comparison instead of reading an empty value.
uint16_t Word(sim::Simulator& plc, const std::string& operand) { return plc.Operand(operand).value_or(0xDEAD); }

// Substring search over the driver lines attached to an error; true at the first line containing
// part, false when none does or the log is empty.
bool Logged(const host::Error& error, const std::string& part) {
  for (const auto& line : error.log) {
    if (line.text.find(part) != std::string::npos) return true;
  }
  return false;
}

// Each operand form (word, byte, bit, byte and word blocks) is written on one side and checked on
// the other: the simulator is set and the line reads, or the line writes and the simulator is
// read.
TEST(HostLine, ReadsAndWritesOperandsAsText) {
  for (const Model model : kModels) {
    SCOPED_TRACE(host::ModelName(model));
    PlcOnPty plc(model);
    host::Line line;
    ASSERT_TRUE(line.Open(plc.Config()).ok());
    EXPECT_TRUE(line.is_open());
    std::string error;
    // SetOperand writes the simulator directly, so the reads below check only the line's decoding.
    ASSERT_TRUE(plc.plc().SetOperand("MW12=0xFFFE", &error)) << error;
    ASSERT_TRUE(plc.plc().SetOperand("MB3.8=200", &error)) << error;
    EXPECT_EQ(*line.Read("MW12"), 0xFFFE);
    // Operands are accepted in lower case; 0xFFFE read as a signed 16-bit value is 65534 - 65536 =
    // -2.
    EXPECT_EQ(*line.Read("mw12", host::Signedness::kSigned), -2);
    EXPECT_EQ(*line.Read("MB3.8"), 200);
    // 200 read as a signed byte is 200 - 256 = -56.
    EXPECT_EQ(*line.Read("MB3.8", host::Signedness::kSigned), -56);
    EXPECT_EQ(*line.Read("M3.11"), 1);  // 200 = 0b11001000: bit 3 of the high byte
    // M3.10 is bit 2 of the same high byte, and bit 2 of 0b11001000 is 0.
    EXPECT_EQ(*line.Read("M3.10"), 0);

    ASSERT_TRUE(line.Write("MW12", 0xBEEF).ok());
    EXPECT_EQ(Word(plc.plc(), "MW12"), 0xBEEF);
    // A negative number is stored in two's complement: -2 becomes 0xFFFE.
    ASSERT_TRUE(line.Write("MW13", -2).ok());
    EXPECT_EQ(Word(plc.plc(), "MW13"), 0xFFFE);
    // Setting bit 2 of the high byte that holds 200 gives 200 + 4 = 204, so the write changes only
    // that bit.
    ASSERT_TRUE(line.Write("M3.10", 1).ok());
    EXPECT_EQ(Word(plc.plc(), "MB3.8"), 204);
    // -1 in a byte is 0xFF, and the other byte of the word is left alone.
    ASSERT_TRUE(line.Write("MB3.0", -1).ok());
    EXPECT_EQ(Word(plc.plc(), "MB3.0"), 0xFF);

    ASSERT_TRUE(line.WriteBytes("MB20.0", {1, 2, 3, 0xFE}).ok());
    EXPECT_EQ(*line.ReadBytes("MB20.0", 4), (std::vector<uint8_t>{1, 2, 3, 0xFE}));
    // A word block fills consecutive word operands, so three words from MW30 land in MW30, MW31
    // and MW32.
    ASSERT_TRUE(line.WriteWords("MW30", {1, 0x1234, 0xABCD}).ok());
    EXPECT_EQ(Word(plc.plc(), "MW30"), 1);
    EXPECT_EQ(Word(plc.plc(), "MW31"), 0x1234);
    EXPECT_EQ(Word(plc.plc(), "MW32"), 0xABCD);
    EXPECT_EQ(*line.ReadWords("MW30", 3), (std::vector<uint16_t>{1, 0x1234, 0xABCD}));
    // Check reports the operand's form from its syntax alone: a bit, a byte (IB1.8, the high byte
    // of input word 1) or a word.
    EXPECT_EQ(line.Check("M1.1").value(), host::Form::kBit);
    EXPECT_EQ(line.Check("IB1.8").value(), host::Form::kByte);
    EXPECT_EQ(line.Check("QW1").value(), host::Form::kWord);
  }
}

// One typed write: the point, the number written, and the words expected at the point's operand
// and at the next word.
struct TypedCase {
  Point point;
  double number;
  uint16_t first, second;  // the words the PLC holds afterwards
};

// Worked values: -123456 is 0xFFFE1DC0, 4000000000 is 0xEE6B2800, 1.5f is 0x3FC00000, -0.1f is
// 0xBDCCCCCD and 65537 is 0x00010001; the word order decides which half lands in the first word.
TEST(HostLine, TypedPointsOverOneAndTwoWords) {
  const std::vector<TypedCase> cases = {
      {Point{"MW40", Type::kInt32, WordOrder::kLowWordFirst}, -123456, 0x1DC0, 0xFFFE},
      {Point{"MW40", Type::kInt32, WordOrder::kHighWordFirst}, -123456, 0xFFFE, 0x1DC0},
      {Point{"MW42", Type::kUInt32, WordOrder::kLowWordFirst}, 4000000000.0, 0x2800, 0xEE6B},
      {Point{"MW44", Type::kFloat, WordOrder::kHighWordFirst}, 1.5, 0x3FC0, 0x0000},
      {Point{"MW44", Type::kFloat, WordOrder::kLowWordFirst}, -0.1f, 0xCCCD, 0xBDCC},
      {Point{"MW124", Type::kInt32, WordOrder::kLowWordFirst}, 65537, 0x0001, 0x0001},  // over the PS306 gap
      {Point{"MW46", Type::kInt16, WordOrder::kLowWordFirst}, -2, 0xFFFE, 0},
      {Point{"MW46", Type::kUInt16, WordOrder::kLowWordFirst}, 65535, 0xFFFF, 0},
  };
  // Each case writes and then reads back through the same line, so the expectations hold for both
  // models' byte orders.
  for (const Model model : kModels) {
    PlcOnPty plc(model);
    host::Line line;
    ASSERT_TRUE(line.Open(plc.Config()).ok());
    for (const TypedCase& c : cases) {
      SCOPED_TRACE(std::string(host::ModelName(model)) + " " + c.point.operand + " " + host::TypeName(c.point.type));
      const auto status = line.Write(c.point, c.number);
      ASSERT_TRUE(status.ok()) << status.error().message;
      // Strips the two-letter "MW" prefix to get the word number, e.g. "40" from "MW40".
      const std::string number = c.point.operand.substr(2);
      EXPECT_EQ(Word(plc.plc(), c.point.operand), c.first);
      // Only the 32-bit types spill into the next word, e.g. MW40 into MW41; 16-bit cases check
      // only the first word.
      if (c.point.type == Type::kInt32 || c.point.type == Type::kUInt32 || c.point.type == Type::kFloat) {
        EXPECT_EQ(Word(plc.plc(), "MW" + std::to_string(std::stoi(number) + 1)), c.second);
      }
      auto read = line.Read(c.point);
      ASSERT_TRUE(read.ok()) << read.error().message;
      // A float point keeps only float precision, so the expected number is the case's number
      // rounded to float; -0.1 would not compare equal as a double.
      EXPECT_EQ(read->number,
                c.point.type == Type::kFloat ? static_cast<double>(static_cast<float>(c.number)) : c.number);
    }
    std::string error;
    // Puts 0x80 into the high byte of marker word 7.
    ASSERT_TRUE(plc.plc().SetOperand("MB7.8=0x80", &error)) << error;
    // The same byte 0x80 reads as -128 signed and 128 unsigned, and M7.15 (bit 7 of that byte) is
    // its set top bit.
    EXPECT_EQ(line.Read(Point{"MB7.8", Type::kInt8})->number, -128);
    EXPECT_EQ(line.Read(Point{"MB7.8", Type::kUInt8})->number, 128);
    EXPECT_EQ(line.Read(Point{"M7.15", Type::kBit})->number, 1);
  }
}

// Values that do not fit are refused before anything reaches the line.
TEST(HostLine, RangeAndTypeAreCheckedBeforeAWrite) {
  // Every write here must be refused by the library itself; the request counters checked at the
  // end prove nothing was sent.
  PlcOnPty plc(Model::kPs32);
  host::Line line;
  ASSERT_TRUE(line.Open(plc.Config()).ok());
  // A write that must fail, with the reason it must fail with.
  struct Refused {
    Point point;
    double number;
    Reason reason;
  };
  const std::vector<Refused> cases = {
      {Point{"MB1.0", Type::kUInt8}, 256, Reason::kOutOfRange},
      {Point{"MB1.0", Type::kUInt8}, -1, Reason::kOutOfRange},
      {Point{"MB1.0", Type::kInt8}, 128, Reason::kOutOfRange},
      {Point{"MW1", Type::kInt16}, 1.5, Reason::kOutOfRange},
      {Point{"MW1", Type::kInt16}, -32769, Reason::kOutOfRange},
      {Point{"MW1", Type::kUInt32}, -1, Reason::kOutOfRange},
      {Point{"MW1", Type::kInt32}, 2147483648.0, Reason::kOutOfRange},
      {Point{"MW1", Type::kFloat}, NAN, Reason::kOutOfRange},
      {Point{"MW1", Type::kFloat}, 1e39, Reason::kOutOfRange},
      {Point{"M1.1", Type::kBit}, 2, Reason::kOutOfRange},
      {Point{"MW1", Type::kBit}, 1, Reason::kTypeMismatch},
      {Point{"MB1.0", Type::kUInt16}, 1, Reason::kTypeMismatch},
      {Point{"MW4095", Type::kFloat}, 1, Reason::kOperandRefused},
  };
  // Each refused case is written once; status.error() is read directly since every case expects a
  // failure.
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.point.operand + " " + host::TypeName(c.point.type) + " " + std::to_string(c.number));
    const host::Status status = line.Write(c.point, c.number);
    EXPECT_EQ(status.error().reason, c.reason) << status.error().message;
  }
  // Raw operand writes are range-checked too: 256 does not fit a byte, 65536 does not fit 16 bits,
  // and a bit takes only 0 or 1.
  EXPECT_EQ(line.Write("MB1.0", 256).error().reason, Reason::kOutOfRange);
  EXPECT_EQ(line.Write("MW1", 65536).error().reason, Reason::kOutOfRange);
  EXPECT_EQ(line.Write("M1.1", -1).error().reason, Reason::kOutOfRange);
  // A 65-byte block and an empty word block are refused by count, and a word block cannot start at
  // a byte operand.
  EXPECT_EQ(line.ReadBytes("MB0.0", 65).error().reason, Reason::kOutOfRange);
  EXPECT_EQ(line.ReadWords("MW0", 0).error().reason, Reason::kOutOfRange);
  EXPECT_EQ(line.ReadWords("MB0.0", 2).error().reason, Reason::kTypeMismatch);
  // Both counters are zero, so none of the refusals above sent a telegram.
  EXPECT_EQ(plc.plc().counters().write_requests, 0u);
  EXPECT_EQ(plc.plc().counters().read_requests, 0u);
}

// The driver checks a block's start, size and the memory gap; the library
// refuses one that would run on into the next area, naming the area's last
// operand, and sends nothing. A block that ends on that operand is read.
TEST(HostLine, BlocksStayInsideTheirArea) {
  // A block read or write from operand over count units; message is a prefix the error must start
  // with, and the cases are filtered by model.
  struct Case {
    Model model;
    const char* operand;
    int count;
    bool words;
    const char* message;  // empty: the block fits
  };
  // MW2172 is named last for the PS306 while MW2165 x 8 fits, and MW117 x 8 fits across the PS306
  // gap; on the PS32, MB4095.8 x 2 fits where MB4095.0 x 2 does not.
  const std::vector<Case> cases = {
      {Model::kPs306, "IW60", 8, true,
       "IW60: a block of 8 words runs past IW63, the last input word of a PS306/PS316 (4 fit from IW60); "
       "nothing sent"},
      {Model::kPs306, "QW60", 8, true,
       "QW60: a block of 8 words runs past QW63, the last output word of a PS306/PS316"},
      {Model::kPs306, "MW2170", 8, true, "MW2170: a block of 8 words runs past MW2172, the last marker word of a"},
      {Model::kPs306, "IB63.0", 4, false, "IB63.0: a block of 4 bytes runs past IB63.8, the last input byte of a"},
      {Model::kPs32, "IW62", 4, true, "IW62: a block of 4 words runs past IW63, the last input word of a PS32 (2 fit"},
      {Model::kPs32, "mw4094", 4, true, "MW4094: a block of 4 words runs past MW4095, the last marker word of a PS32"},
      // The PS32 keeps a word's high byte first: MB4095.0 is its last byte.
      {Model::kPs32, "MB4095.0", 2, false, "MB4095.0: a block of 2 bytes runs past MB4095.0, the last marker byte"},
      {Model::kPs306, "IW60", 4, true, ""},
      {Model::kPs306, "MW2165", 8, true, ""},
      {Model::kPs306, "MW117", 8, true, ""},
      {Model::kPs32, "MW4088", 8, true, ""},
      {Model::kPs32, "MB4095.8", 2, false, ""},
  };
  for (const Model model : kModels) {
    PlcOnPty plc(model);
    host::Line line;
    ASSERT_TRUE(line.Open(plc.Config()).ok());
    for (const Case& c : cases) {
      // Only cases written for this loop's model run against its PLC.
      if (c.model != model) continue;
      SCOPED_TRACE(std::string(host::ModelName(model)) + " " + c.operand + " x " + std::to_string(c.count));
      // The read counter is taken before the read, to prove below that a refused block sent
      // nothing.
      const uint64_t reads = plc.plc().counters().read_requests;
      const host::Status read =
          c.words ? line.ReadWords(c.operand, c.count).status() : line.ReadBytes(c.operand, c.count).status();
      // A fitting block is only read; its write is not tried, which keeps the write counter at
      // zero for the check after the loop.
      if (std::string(c.message).empty()) {
        EXPECT_TRUE(read.ok()) << read.error().message;
        continue;
      }
      // The same block is written with filler, so the write takes the same refusal path as the
      // read.
      const host::Status write = c.words ? line.WriteWords(c.operand, std::vector<uint16_t>(c.count, 0xAAAA))
                                         : line.WriteBytes(c.operand, std::vector<uint8_t>(c.count, 0xAA));
      // rfind(prefix, 0) == 0 is a starts-with test, so a message may go on past the expected
      // prefix.
      for (const host::Status& status : {read, write}) {
        EXPECT_EQ(status.error().reason, Reason::kOperandRefused);
        EXPECT_EQ(status.error().message.rfind(c.message, 0), 0u) << status.error().message;
      }
      // Check with a count applies the same bounds as the block commands.
      EXPECT_EQ(line.Check(c.operand, c.count).error().reason, Reason::kOperandRefused);
      EXPECT_EQ(plc.plc().counters().read_requests, reads);
    }
    // No write telegram reached the PLC during the whole model's run, whether refused or never
    // tried.
    EXPECT_EQ(plc.plc().counters().write_requests, 0u);
  }
}

// One scripted PLC fault: its kind, whether the command is a write, the reason expected and a text
// that must appear in the driver's log lines.
struct FaultCase {
  const char* name;
  sim::FaultKind fault;
  bool write;
  Reason reason;
  const char* logged;
};

// Each fault is scripted for all six attempts, so the command fails and its error must carry the
// driver's log of the last retry.
TEST(HostLine, EachFailureNamesItsReasonWithTheDriversLines) {
  const std::vector<FaultCase> cases = {
      {"no reply", sim::FaultKind::kNoReply, false, Reason::kNoReply, "DoRead() error receiving data, retry 6 'MW1'"},
      {"short replies", sim::FaultKind::kTruncate, false, Reason::kNoReply, "error receiving data, retry 6"},
      {"bad block check", sim::FaultKind::kBadLrc, false, Reason::kBadBlockCheck, "Receive() LRC error"},
      {"wrong data length", sim::FaultKind::kBadLength, false, Reason::kBadBlockCheck, "invalid data size 'MW1'"},
      {"write refused", sim::FaultKind::kNackPermission, true, Reason::kWriteRefused,
       "write not allowed retry 6, nack code 21, 'MW1'"},
      {"write not confirmed", sim::FaultKind::kNackConfirm, true, Reason::kWriteRefused, "write not succeeded retry 6"},
      {"no permission", sim::FaultKind::kNoReply, true, Reason::kNoReply, "error receiving permission, retry 6"},
  };
  for (const Model model : kModels) {
    PlcOnPty plc(model);
    host::Line line;
    ASSERT_TRUE(line.Open(plc.Config(std::chrono::milliseconds(50))).ok());
    for (const FaultCase& c : cases) {
      SCOPED_TRACE(std::string(host::ModelName(model)) + ", " + c.name);
      // The script has one entry per exchange; for a refused confirmation, a fault-free entry
      // grants the request and the next refuses the data telegram, giving twelve entries in all.
      std::vector<sim::Fault> script;
      for (int attempt = 0; attempt < 6; ++attempt) {
        // A refused confirmation answers the data telegram, after a granted request.
        if (c.fault == sim::FaultKind::kNackConfirm) script.push_back(sim::Fault{});
        script.push_back(sim::Fault{c.fault});
      }
      plc.plc().Script(script);
      const host::Error error = c.write ? line.Write("MW1", 7).error() : line.Read("MW1").error();
      EXPECT_EQ(error.reason, c.reason) << error.message;
      EXPECT_TRUE(Logged(error, c.logged)) << error.message;
      // Every failure message names the operand, followed by ": ".
      EXPECT_NE(error.message.find("MW1: "), std::string::npos) << error.message;
      // An empty script shows that the command used up exactly the scripted exchanges.
      EXPECT_EQ(plc.plc().ScriptLeft(), 0u);
      // The line is fine again as soon as the PLC is.
      EXPECT_TRUE(line.Read("MW1").ok());
    }
    // An operand the driver cannot parse fails before any exchange and carries only the parser's
    // single log line.
    const host::Error refused = line.Read("MX1").error();
    EXPECT_EQ(refused.reason, Reason::kOperandRefused);
    ASSERT_EQ(refused.log.size(), 1u);
    EXPECT_EQ(refused.log[0].text, "TAVRO> Parse() Illegal character 1 in 'MX1'");
  }
}

// Each command says how many exchanges with the PLC it took, so that no
// tool reads the driver's log for retries.
TEST(HostLine, CommandsCountTheirAttempts) {
  // A plan of two separate reads lets the round's count include one untouched read.
  PlcOnPty plc(Model::kPs306);
  host::Line line;
  ASSERT_TRUE(line.Open(plc.Config(std::chrono::milliseconds(50))).ok());
  const auto plan = line.MakePlan({{"MW1", host::Type::kUInt16}, {"MW40", host::Type::kUInt16}});
  ASSERT_TRUE(plan) << plan.error().message;
  // failed runs from 0 to host::kAttempts; the last pass leaves no attempt that succeeds.
  for (int failed = 0; failed <= host::kAttempts; ++failed) {
    SCOPED_TRACE(std::to_string(failed) + " failed attempts");
    // Failed silent attempts plus the one that succeeds, e.g. 2 failures give 3; when every
    // attempt fails there is no extra one.
    const int expected = failed == host::kAttempts ? failed : failed + 1;
    // The script is loaded again before each command, since each command consumes the faults it
    // meets.
    auto silent = [&] { plc.plc().Script(std::vector<sim::Fault>(failed, sim::Fault{sim::FaultKind::kNoReply})); };
    silent();
    EXPECT_EQ(line.Read("MW1").attempts(), expected);
    silent();
    EXPECT_EQ(line.Write("MW1", 5).attempts(), expected);
    silent();
    EXPECT_EQ(line.ReadWords("MW1", 4).attempts(), expected);
    silent();
    const host::Round round = line.Poll(*plan);
    EXPECT_EQ(round.attempts, expected + 1);  // and one for the other read
  }
  // Refused before the line: none.
  EXPECT_EQ(line.Read("MX1").attempts(), 0);
  EXPECT_EQ(line.Write("MW1", 70000).attempts(), 0);
}

// A line that was never opened refuses with kNotOpen and has no instance number (-1); a closed
// line refuses the same way until Reopen.
TEST(HostLine, ClosedAndUnopenedLinesSayNotOpen) {
  host::Line never;
  EXPECT_EQ(never.Read("MW1").error().reason, Reason::kNotOpen);
  EXPECT_EQ(never.number(), -1);
  PlcOnPty plc(Model::kPs306);
  host::Line line;
  ASSERT_TRUE(line.Open(plc.Config()).ok());
  ASSERT_TRUE(line.Close().ok());
  EXPECT_FALSE(line.is_open());
  EXPECT_EQ(line.Read("MW1").error().reason, Reason::kNotOpen);
  ASSERT_TRUE(line.Reopen().ok());
  EXPECT_TRUE(line.Read("MW1").ok());
}

// Both a missing device path and a short one fail as kPortUnavailable, and the driver's open
// failure shows in the error's log.
TEST(HostLine, PortThatCannotBeOpened) {
  host::LineConfig config;
  config.port = "/dev/tavro-no-such-port";
  config.module_path = ModulePath();
  host::Line line;
  const host::Status status = line.Open(config);
  EXPECT_EQ(status.error().reason, Reason::kPortUnavailable) << status.error().message;
  EXPECT_FALSE(line.is_open());
  config.port = "/nope";
  const host::Status short_name = line.Open(config);
  EXPECT_EQ(short_name.error().reason, Reason::kPortUnavailable);
  EXPECT_TRUE(Logged(short_name.error(), "ColdStart() unable to open /nope port"));
}

// The PLC's line hangs up: reads say the port is lost, and once the PLC is
// back on the same path, Reopen brings the line back.
TEST(HostLine, LostPortAndReopen) {
  for (const Model model : kModels) {
    SCOPED_TRACE(host::ModelName(model));
    // The port path carries the process id, so test processes running in parallel do not share a
    // path.
    PlcOnPty plc(model, 0, "/tmp/tavro-host-lost-" + std::to_string(getpid()));
    host::Line line;
    ASSERT_TRUE(line.Open(plc.Config()).ok());
    std::string error;
    ASSERT_TRUE(plc.plc().SetOperand("MW5=77", &error)) << error;
    ASSERT_EQ(*line.Read("MW5"), 77);
    // Hangup drops the PLC's side of the line while the line is still open.
    plc.plc().Hangup();
    const host::Error lost = line.Read("MW5").error();
    EXPECT_EQ(lost.reason, Reason::kPortLost) << lost.message;
    // While the PLC is gone, Reopen cannot find the port.
    EXPECT_EQ(line.Reopen().error().reason, Reason::kPortUnavailable);
    plc.Replug();
    // A new value after the replug proves the next read comes from the PLC again, not from
    // anything left over.
    ASSERT_TRUE(plc.plc().SetOperand("MW5=78", &error)) << error;
    const host::Status reopened = line.Reopen();
    // On failure, the lambda appends every driver log line of the Reopen error to the assertion
    // message.
    ASSERT_TRUE(reopened.ok()) << reopened.error().message << [&] {
      std::string lines;
      for (const auto& l : reopened.error().log) lines += "\n" + l.text;
      return lines;
    }();
    EXPECT_EQ(*line.Read("MW5"), 78);
  }
}

// A block that fails marks the points it serves bad for that round; the
// other reads of the round go on, and the next round is whole again.
TEST(HostLine, FailedBlockMarksItsPointsBadForTheRound) {
  for (const Model model : kModels) {
    SCOPED_TRACE(host::ModelName(model));
    PlcOnPty plc(model);
    host::Line line;
    ASSERT_TRUE(line.Open(plc.Config(std::chrono::milliseconds(50))).ok());
    host::PlanOptions options;
    options.module_path = ModulePath();
    // An input bit, a marker word, a two-word marker float and an output word; the plan serves
    // them with three reads, the two marker points sharing the block.
    const std::vector<Point> points = {Point{"I0.1", Type::kBit}, Point{"MW10", Type::kUInt16},
                                       Point{"MW12", Type::kFloat}, Point{"QW3", Type::kInt16}};
    auto plan = host::MakePlan(points, model, options);
    ASSERT_TRUE(plan.ok()) << plan.error().message;
    ASSERT_EQ(plan->reads.size(), 3u) << host::FormatPlan(*plan);
    ASSERT_TRUE(plan->reads[2].block);  // the markers come last
    // Two good reads, then six lost attempts of the marker block.
    std::vector<sim::Fault> script(2, sim::Fault{});
    script.insert(script.end(), 6, sim::Fault{sim::FaultKind::kBadLrc});
    plc.plc().Script(script);
    host::Round round = line.Poll(*plan);
    // round.values is indexed by point, not by read: points 1 and 2 are the markers the failed
    // block serves.
    EXPECT_EQ(round.reads, 3);
    EXPECT_EQ(round.failed_reads, 1);
    EXPECT_EQ(round.values[0].quality, host::Quality::kGood);
    EXPECT_EQ(round.values[3].quality, host::Quality::kGood);
    for (size_t i : {size_t{1}, size_t{2}}) {
      EXPECT_EQ(round.values[i].quality, host::Quality::kBad);
      EXPECT_EQ(round.values[i].error.reason, Reason::kBadBlockCheck);
    }
    // The script is spent, so the next round reads every point.
    round = line.Poll(*plan);
    EXPECT_EQ(round.failed_reads, 0);
    for (const auto& value : round.values) EXPECT_EQ(value.quality, host::Quality::kGood);
    // 2 good reads and 6 failed block attempts in the first round, then 3 reads in the second: 11
    // requests.
    EXPECT_EQ(plc.plc().counters().read_requests, 2u + 6u + 3u);
  }
}

// A round on a dead line waits out every read's attempts; PollOptions end it
// between two reads, and the points not read say so.
TEST(HostLine, RoundsCutShortByAStopFlagABudgetOrTheFirstNoReply) {
  // A round can be ended three ways, each tried below, followed by a normal round that shows the
  // line is unharmed.
  PlcOnPty plc(Model::kPs306);
  host::Line line;
  ASSERT_TRUE(line.Open(plc.Config(std::chrono::milliseconds(50))).ok());
  host::PlanOptions plan_options;
  plan_options.module_path = ModulePath();
  // merge = false keeps one read per point, so the four words make four reads that a round can
  // stop between.
  plan_options.merge = false;
  const std::vector<Point> points = {Point{"MW1"}, Point{"MW2"}, Point{"MW3"}, Point{"MW4"}};
  auto plan = host::MakePlan(points, Model::kPs306, plan_options);
  ASSERT_TRUE(plan.ok()) << plan.error().message;
  ASSERT_EQ(plan->reads.size(), 4u);

  std::atomic<bool> stop{false};
  int commands = 0;
  // The callback runs once per command; setting stop at the second shows that the flag is checked
  // only between reads.
  line.OnCommand([&] {
    if (++commands == 2) stop = true;  // while the second read is under way
  });
  host::PollOptions options;
  options.stop = &stop;
  host::Round round = line.Poll(*plan, options);
  EXPECT_TRUE(round.cut_short);
  EXPECT_EQ(round.reads, 2);
  EXPECT_EQ(round.values[1].quality, host::Quality::kGood) << "the read under way ends";
  for (size_t i : {size_t{2}, size_t{3}}) {
    EXPECT_EQ(round.values[i].quality, host::Quality::kBad);
    EXPECT_EQ(round.values[i].error.reason, Reason::kNotRead);
    EXPECT_EQ(round.values[i].error.message, "not read: the round was stopped");
  }
  // The callback is removed so later rounds do not count commands or touch the flag.
  line.OnCommand(nullptr);

  // A PLC that stays silent for one read ends the round there.
  plc.plc().Script(std::vector<sim::Fault>(host::kAttempts, sim::Fault{sim::FaultKind::kNoReply}));
  // Options are reset so the stop flag from above no longer applies.
  options = host::PollOptions{};
  options.stop_at_first_no_reply = true;
  round = line.Poll(*plan, options);
  EXPECT_TRUE(round.cut_short);
  EXPECT_EQ(round.reads, 1);
  EXPECT_EQ(round.values[0].error.reason, Reason::kNoReply);
  EXPECT_EQ(round.values[3].error.message, "not read: an earlier read of the round got no reply");

  // The same silence with a budget shorter than one read's attempts.
  plc.plc().Script(std::vector<sim::Fault>(host::kAttempts, sim::Fault{sim::FaultKind::kNoReply}));
  options = host::PollOptions{};
  // 1 ms is shorter than one read's attempts, so the budget runs out during the first read and the
  // round ends after it.
  options.budget = std::chrono::milliseconds(1);
  round = line.Poll(*plan, options);
  EXPECT_EQ(round.reads, 1);
  EXPECT_EQ(round.values[1].error.message, "not read: the round used up its time budget");

  // Default options, with the script now empty: all four reads run and the round is not cut short.
  round = line.Poll(*plan);
  EXPECT_FALSE(round.cut_short);
  EXPECT_EQ(round.reads, 4);
  for (const auto& value : round.values) EXPECT_EQ(value.quality, host::Quality::kGood);
}

// Lines move: kept in a vector, made by a factory; the moved line keeps its
// instance and its port.
TEST(HostLine, LinesMoveWithTheirInstanceAndPort) {
  // Two simulated PLCs of different models, each holding a different MW1, show which line reads
  // which PLC.
  PlcOnPty a(Model::kPs32);
  PlcOnPty b(Model::kPs306);
  std::string error;
  ASSERT_TRUE(a.plc().SetOperand("MW1=11", &error)) << error;
  ASSERT_TRUE(b.plc().SetOperand("MW1=22", &error)) << error;
  // The factory returns the line by value, so every line in the vector has been moved at least
  // once.
  auto open = [](const host::LineConfig& config) {
    host::Line line;
    EXPECT_TRUE(line.Open(config).ok());
    return line;
  };
  std::vector<host::Line> lines;
  lines.push_back(open(a.Config()));
  lines.push_back(open(b.Config()));
  lines.reserve(16);  // moves both again
  EXPECT_EQ(lines[0].Read("MW1").value_or(-1), 11);
  EXPECT_EQ(lines[1].Read("MW1").value_or(-1), 22);
  // Each line keeps its own driver instance number after the moves.
  EXPECT_NE(lines[0].number(), lines[1].number());
  // Moves lines[1] out and moves lines[0] into its slot, so each value must follow its line, not
  // its slot.
  host::Line taken = std::move(lines[1]);
  lines[1] = std::move(lines[0]);
  EXPECT_EQ(taken.Read("MW1").value_or(-1), 22);
  EXPECT_EQ(lines[1].Read("MW1").value_or(-1), 11);
  EXPECT_EQ(lines[1].model(), Model::kPs32);
}

// A line plans for itself: its model, its line settings, its own driver
// instance (no second instance shows in the log, and no other number is
// taken).
TEST(HostLine, LinePlansWithItsModelSettingsAndInstance) {
  // The plan's cost must come from this line's settings, not from any default.
  PlcOnPty plc(Model::kPs306);
  host::LineConfig config = plc.Config();
  config.settings.baud = 19200;
  config.settings.parity = host::Parity::kEven;
  host::Line line;
  ASSERT_TRUE(line.Open(config).ok());
  // The capture starts after Open, so any ColdStart line it sees would come from making the plan.
  host::LogCapture log;
  auto plan = line.MakePlan({Point{"MW10"}, Point{"MW11", Type::kInt16}, Point{"M12.3", Type::kBit}},
                            std::chrono::microseconds(2000));
  ASSERT_TRUE(plan.ok()) << plan.error().message;
  EXPECT_EQ(plan->model, Model::kPs306);
  EXPECT_EQ(plan->cost.baud, 19200u);
  EXPECT_EQ(plan->cost.bits_per_character, 12);
  EXPECT_EQ(plan->cost.turnaround.count(), 2000);
  // The three points are served by one byte block, the plan's first entry after its header line.
  EXPECT_EQ(host::FormatPlan(*plan).find("  block  MB10.0 x 5"), host::FormatPlan(*plan).find('\n') + 1)
      << host::FormatPlan(*plan);
  for (const auto& entry : log.lines()) EXPECT_EQ(entry.text.find("ColdStart"), std::string::npos) << entry.text;
  const host::Round round = line.Poll(*plan);
  EXPECT_EQ(round.failed_reads, 0);
  // The line's model refuses an operand outside it, and a line never opened cannot plan at all.
  EXPECT_EQ(line.MakePlan({Point{"MW9999"}}).error().reason, Reason::kOperandRefused);
  host::Line closed;
  EXPECT_EQ(closed.MakePlan({Point{"MW1"}}).error().reason, Reason::kNotOpen);
}

// A plan made for the PS306 is polled on a PS32 line: every value is bad with kSetup and nothing
// is sent.
TEST(HostLine, PlanForAnotherModelIsRefused) {
  PlcOnPty plc(Model::kPs32);
  host::Line line;
  ASSERT_TRUE(line.Open(plc.Config()).ok());
  host::PlanOptions options;
  options.module_path = ModulePath();
  auto plan = host::MakePlan({Point{"MW1", Type::kUInt16}}, Model::kPs306, options);
  ASSERT_TRUE(plan.ok());
  const host::Round round = line.Poll(*plan);
  EXPECT_EQ(round.values[0].quality, host::Quality::kBad);
  EXPECT_EQ(round.values[0].error.reason, Reason::kSetup);
  EXPECT_EQ(plc.plc().counters().read_requests, 0u);
}

// Two lines of different models, opened again and again at the same time on
// two threads: each always gets its own model, so each reads its PLC in its
// own byte order.
TEST(HostLine, LinesOfBothModelsInOneProcess) {
  PlcOnPty ps32(Model::kPs32);
  PlcOnPty ps306(Model::kPs306);
  // Bytes are written directly to simulator memory, so each PLC's own byte order decides what the
  // same MW10 reads as.
  ps32.plc().SetByte(0x3014, 0x12);  // MW10: high byte first
  ps32.plc().SetByte(0x3015, 0x34);
  ps306.plc().SetByte(0x4094, 0x12);  // MW10: low byte first
  ps306.plc().SetByte(0x4095, 0x34);
  // Each thread counts itself in and spins until both are in, so their Open calls overlap.
  std::atomic<int> ready{0};
  std::vector<int32_t> values(2, -1);
  std::vector<std::string> errors(2);
  // Each thread makes, opens and reads its own line, as a line must be used only from the thread
  // that opened it.
  auto run = [&](PlcOnPty& plc, size_t slot) {
    host::Line line;
    ++ready;
    while (ready < 2) std::this_thread::yield();
    // Twenty opens and reads per thread widen the window in which the two models' opens could mix.
    for (int round = 0; round < 20; ++round) {
      if (auto opened = line.Open(plc.Config()); !opened.ok()) {
        errors[slot] = "open: " + opened.error().message;
        return;
      }
      auto value = line.Read("MW10");
      if (!value.ok()) {
        errors[slot] = "read: " + value.error().message;
        for (const auto& l : value.error().log) errors[slot] += "\n" + l.text;
        return;
      }
      values[slot] = *value;
    }
  };
  std::thread a(run, std::ref(ps32), 0);
  std::thread b(run, std::ref(ps306), 1);
  a.join();
  b.join();
  EXPECT_EQ(errors[0], "");
  EXPECT_EQ(errors[1], "");
  // The PS32 keeps 0x12 as the high byte and reads 0x1234; the PS306 keeps it as the low byte and
  // reads 0x3412.
  EXPECT_EQ(values[0], 0x1234);
  EXPECT_EQ(values[1], 0x3412);
}

// An instance number in use is refused with kSetup, and -1 lets the line take one of its own.
TEST(HostLine, InstanceNumbersAreTheProcesssOwn) {
  PlcOnPty a(Model::kPs32);
  PlcOnPty b(Model::kPs32);
  host::Line first;
  host::Line second;
  auto config = a.Config();
  config.number = 42;
  ASSERT_TRUE(first.Open(config).ok());
  EXPECT_EQ(first.number(), 42);
  config = b.Config();
  config.number = 42;
  const host::Status taken = second.Open(config);
  EXPECT_EQ(taken.error().reason, Reason::kSetup);
  EXPECT_NE(taken.error().message.find("42 is in use"), std::string::npos) << taken.error().message;
  config.number = -1;
  ASSERT_TRUE(second.Open(config).ok());
  EXPECT_NE(second.number(), 42);
}

TEST(HostLine, LogCallbackSeesTheDriversLinesWithTheInstance) {
  std::mutex mutex;
  std::vector<std::pair<host::LogLine, int32_t>> seen;
  // The mutex guards seen between the callback's calls and the check below.
  host::SetLogCallback([&](const host::LogLine& line, int32_t instance) {
    std::lock_guard lock(mutex);
    seen.emplace_back(line, instance);
  });
  {
    PlcOnPty plc(Model::kPs306);
    host::Line line;
    auto config = plc.Config();
    config.number = 7;
    ASSERT_TRUE(line.Open(config).ok());
  }
  // Unregisters the callback before its captured locals go out of scope.
  host::SetLogCallback(nullptr);
  std::lock_guard lock(mutex);
  bool model_line = false;
  for (const auto& [line, instance] : seen) {
    // The driver's model line must come at the outcome level and name the configured instance, 7.
    if (line.text == "TAVRO> KOV 7 is PS306 or PS316 plc") {
      model_line = true;
      EXPECT_EQ(line.level, KOV_LOG_OUTCOME);
      EXPECT_EQ(instance, 7);
    }
  }
  EXPECT_TRUE(model_line);
}

// The value of a failed Result is never read as if it were there.
TEST(HostLineDeathTest, ValueOfAFailedResultAborts) {
  // The threadsafe style runs the death statement in a freshly started copy of the test program,
  // which is needed once tests have started threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A Result built from an Error holds no value; value_or stands in for one.
  const host::Result<int32_t> failed(host::Error{Reason::kNoReply, "MW1: no reply", {}});
  EXPECT_EQ(failed.value_or(-1), -1);
  EXPECT_EQ(host::Result<int32_t>(7).value_or(-1), 7);
  // The abort message holds the reason's name, then the error's message in parentheses; the
  // parentheses are escaped because the pattern is a regular expression.
  EXPECT_DEATH((void)failed.value(), "the value of a failed result was asked for \\(no reply: MW1: no reply\\)");
  EXPECT_DEATH((void)*failed, "failed result");
}

// Checked in every build, the installed library's too.
TEST(HostLineDeathTest, UseFromASecondThreadIsCaughtInEveryBuild) {
  // The line is opened on one thread and read on another; the read must abort the process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // If the line cannot be opened the statement returns without dying, so the death expectation
  // fails.
  EXPECT_DEATH(
      {
        host::LineConfig config;
        config.port = "NULLDEV";
        config.module_path = ModulePath();
        host::Line line;
        if (!line.Open(config).ok()) return;
        std::thread other([&line] { (void)line.Read("MW1"); });
        other.join();
      },
      "used from a thread other than the one that opened it");
}

}  // namespace
}  // namespace tavro::test

namespace tavro::test {
namespace {

// Ending the module is for a program's shutdown: afterwards no line of the
// process works, instead of every command quietly answering success. Run in
// a child process, since the module stays ended for the rest of the process.
TEST(HostLineEndDeathTest, EndingTheModuleStopsEveryLine) {
  // Every check is folded into the child's exit code, as the ended module stays ended only inside
  // the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child ends the module through one line; the other line, the ended line and a fresh Open
  // must all refuse with kNotOpen, and no read request may reach either PLC.
  EXPECT_EXIT(
      {
        PlcOnPty a(Model::kPs32);
        PlcOnPty b(Model::kPs306);
        host::Line first;
        host::Line second;
        const bool opened = first.Open(a.Config()).ok() && second.Open(b.Config()).ok();
        host::LogCapture log;
        const bool ended = second.End().ok();
        const bool logged = !log.lines().empty() && log.lines().back().text == "TAVRO> EndKov() exited, 0";
        const bool refused = first.Read("MW1").error().reason == Reason::kNotOpen &&
                             second.Read("MW1").error().reason == Reason::kNotOpen &&
                             first.Open(a.Config()).error().reason == Reason::kNotOpen;
        const uint64_t sent = a.plc().counters().read_requests + b.plc().counters().read_requests;
        std::exit(opened && ended && logged && refused && sent == 0 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// EndModule() does the same without a line to hand: the lines' ports are
// closed by the driver, and every line refuses from then on.
TEST(HostLineEndDeathTest, EndModuleStopsEveryLine) {
  // EndModule takes the module path in place of a line; the second call finds the module ended and
  // refuses with kNotOpen.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Same pattern with one line: the driver's exit line must be the last logged, and the line must
  // refuse afterwards without sending a read.
  EXPECT_EXIT(
      {
        PlcOnPty a(Model::kPs32);
        host::Line line;
        const bool opened = line.Open(a.Config()).ok();
        host::LogCapture log;
        const bool ended = host::EndModule(ModulePath()).ok();
        const bool logged = !log.lines().empty() && log.lines().back().text == "TAVRO> EndKov() exited, 0";
        const bool refused = line.Read("MW1").error().reason == Reason::kNotOpen &&
                             host::EndModule(ModulePath()).error().reason == Reason::kNotOpen;
        std::exit(opened && ended && logged && refused && a.plc().counters().read_requests == 0 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tavro::test
