// Every fault the simulator can put on the line, against each of the four
// data commands on both PLC models: once (the transaction recovers on its
// next attempt) and on every telegram (it gives up after six). Each row
// checks the result, the log lines, and that the host's value buffer and the
// PLC's memory hold either the true value or what they held before.
//
// A late answer is the simulator's late fault, not its timed delay: a reply
// held back until the driver's next telegram arrives lands in the next
// attempt whatever the load on the machine. A timed delay lands there only
// while both the driver's and the simulator's threads run on time; under a
// parallel test run either one can be held up by more than the margin
// between the delay and the time-out, and the answer then comes within the
// first attempt or after the second.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "testsupport/sim_line.h"

namespace tavro::test {
namespace {

using sim::Fault;
using sim::FaultKind;

constexpr int32_t kTimeout = 20;  // 200 ms
constexpr FaultKind kAllKinds[] = {
    FaultKind::kNone,           FaultKind::kNoReply,     FaultKind::kTruncate,    FaultKind::kBadLrc,
    FaultKind::kBadLength,      FaultKind::kGarbage,     FaultKind::kDouble,      FaultKind::kLate,
    FaultKind::kNackPermission, FaultKind::kNackConfirm, FaultKind::kCorruptByte,
};

const char* KindName(FaultKind kind) {
  switch (kind) {
    case FaultKind::kNone:
      return "none";
    case FaultKind::kNoReply:
      return "no reply";
    case FaultKind::kTruncate:
      return "truncate";
    case FaultKind::kBadLrc:
      return "bad block check";
    case FaultKind::kBadLength:
      return "bad length";
    case FaultKind::kGarbage:
      return "garbage";
    case FaultKind::kDouble:
      return "double";
    case FaultKind::kDelay:
      return "delay";
    case FaultKind::kNackPermission:
      return "nack permission";
    case FaultKind::kNackConfirm:
      return "nack confirmation";
    case FaultKind::kCorruptByte:
      return "corrupt byte";
    case FaultKind::kLate:
      return "late answer";
  }
  return "?";
}

// Where the fault is put: on the first telegram of the transaction only, on
// the data telegram of a write only, or on every telegram.
enum class Target { kFirst, kData, kEvery };

struct Row {
  FaultKind kind;
  int32_t command;
  sim::Model model;
  Target target;
};

struct Outcome {
  int32_t result;
  std::vector<std::string> lines;  // all at level 8
};

bool IsRead(int32_t command) { return command == KOV_SINGLE_READ || command == KOV_BLOCK_READ; }

const char* TextOf(int32_t command) {
  switch (command) {
    case KOV_SINGLE_READ:
      return "MW10";
    case KOV_BLOCK_READ:
      return "MW20";
    case KOV_SINGLE_WRITE:
      return "MW30";
    default:
      return "MB80.0";
  }
}

std::string Line(const char* format, int attempt, const char* text) {
  char line[200];
  std::snprintf(line, sizeof line, format, attempt, text);
  return line;
}

std::string Nack(const char* format, int attempt, int code, const char* text) {
  char line[200];
  std::snprintf(line, sizeof line, format, attempt, code, text);
  return line;
}

std::string RetValLine(int32_t command) {
  switch (command) {
    case KOV_SINGLE_READ:
      return "TAVRO> SingleRead() , ret val is 2";
    case KOV_BLOCK_READ:
      return "TAVRO> BlockRead(), ret val is 2";
    case KOV_SINGLE_WRITE:
      return "TAVRO> SingleWrite() , ret val is 2";
    default:
      return "TAVRO> BlockWrite() , ret val is 2";
  }
}

// The lines one failed attempt writes for this fault.
std::vector<std::string> FailedAttempt(FaultKind kind, int32_t command, bool on_data, int attempt) {
  const char* text = TextOf(command);
  if (IsRead(command)) {
    const std::string receiving = Line("TAVRO> DoRead() error receiving data, retry %d '%s'", attempt, text);
    switch (kind) {
      case FaultKind::kBadLrc:
      case FaultKind::kGarbage:  // the garbage shifts the reply: its check no longer fits
      case FaultKind::kCorruptByte:
        return {"TAVRO> Receive() LRC error", receiving};
      case FaultKind::kBadLength:
        return {std::string("TAVRO> StoreData() invalid data size '") + text + "'"};
      default:
        return {receiving};
    }
  }
  if (on_data) {
    switch (kind) {
      case FaultKind::kGarbage:
        return {Nack("TAVRO> DoWrite() write not succeeded retry %d, nack code %d, '%s'", attempt, 0xFF, text)};
      case FaultKind::kNackConfirm:
        return {Nack("TAVRO> DoWrite() write not succeeded retry %d, nack code %d, '%s'", attempt, 0x15, text)};
      default:
        return {Line("TAVRO> DoWrite() error receiving confirmation, retry %d '%s'", attempt, text)};
    }
  }
  switch (kind) {
    case FaultKind::kGarbage:
      return {Nack("TAVRO> DoWrite() write not allowed retry %d, nack code %d, '%s'", attempt, 0xFF, text)};
    case FaultKind::kNackPermission:
      return {Nack("TAVRO> DoWrite() write not allowed retry %d, nack code %d, '%s'", attempt, 0x15, text)};
    default:
      return {Line("TAVRO> DoWrite() error receiving permission, retry %d '%s'", attempt, text)};
  }
}

// Whether the fault spoils the exchange it is put on. Faults that do not fit
// a telegram (a block check on a one-byte acknowledgement, a refusal of a read
// request) leave its answer alone; a doubled answer is taken once and the
// second copy stays unread.
bool Spoils(FaultKind kind, int32_t command, bool on_data) {
  switch (kind) {
    case FaultKind::kNone:
    case FaultKind::kDouble:
      return false;
    case FaultKind::kNoReply:
    case FaultKind::kTruncate:
    case FaultKind::kGarbage:
    case FaultKind::kDelay:
    case FaultKind::kLate:
      return true;
    case FaultKind::kBadLrc:
    case FaultKind::kBadLength:
    case FaultKind::kCorruptByte:
      return IsRead(command);
    case FaultKind::kNackPermission:
      return !IsRead(command) && !on_data;
    case FaultKind::kNackConfirm:
      return !IsRead(command) && on_data;
  }
  return false;
}

Outcome Expect(const Row& row) {
  // On every telegram, a fault that leaves the permission alone meets the data telegram.
  const bool on_data = row.target == Target::kData ||
                       (row.target == Target::kEvery && !IsRead(row.command) && !Spoils(row.kind, row.command, false));
  if (!Spoils(row.kind, row.command, on_data)) return {KOV_RESULT_OK, {}};
  // A late answer arrives while the next attempt waits and is taken for its
  // own (it carries the same data), so it costs one attempt only, also when
  // every answer is late.
  if (row.target != Target::kEvery || row.kind == FaultKind::kLate) {
    return {KOV_RESULT_OK, FailedAttempt(row.kind, row.command, on_data, 1)};
  }
  Outcome outcome{KOV_RESULT_FAILED, {}};
  for (int attempt = 1; attempt <= 6; ++attempt) {
    for (auto& line : FailedAttempt(row.kind, row.command, on_data, attempt)) outcome.lines.push_back(line);
  }
  outcome.lines.push_back(RetValLine(row.command));
  return outcome;
}

std::vector<Fault> ScriptFor(const Row& row) {
  const Fault fault{row.kind};
  switch (row.target) {
    case Target::kFirst:
      return {fault};
    case Target::kData:
      return {Fault{}, fault};
    case Target::kEvery:
      return std::vector<Fault>(12, fault);
  }
  return {};
}

std::vector<Row> Rows() {
  std::vector<Row> rows;
  for (const sim::Model model : {sim::Model::kPs32, sim::Model::kPs306}) {
    for (const int32_t command : {KOV_SINGLE_READ, KOV_BLOCK_READ, KOV_SINGLE_WRITE, KOV_BLOCK_WRITE}) {
      for (const FaultKind kind : kAllKinds) {
        rows.push_back({kind, command, model, Target::kFirst});
        if (!IsRead(command)) rows.push_back({kind, command, model, Target::kData});
        rows.push_back({kind, command, model, Target::kEvery});
      }
    }
  }
  return rows;
}

std::string Describe(const Row& row) {
  static const char* kTargets[] = {"first telegram", "data telegram", "every telegram"};
  return std::string(KindName(row.kind)) + " on the " + kTargets[static_cast<int>(row.target)] + ", command " +
         std::to_string(row.command) + (row.model == sim::Model::kPs32 ? ", PS32" : ", PS306");
}

// Known, distinct contents for every operand the rows use.
void FillMemory(sim::Simulator& plc) {
  for (uint32_t a = 0; a < 0x10000; ++a) plc.SetByte(static_cast<uint16_t>(a), static_cast<uint8_t>(a * 37 + 11));
}

TEST(FaultMatrix, EveryFaultEveryDataCommandBothModels) {
  const std::vector<Row> rows = Rows();
  for (const Row& row : rows) {
    SCOPED_TRACE(Describe(row));
    SimLine line(Options(row.model, 8, kTimeout));
    std::string error;
    ASSERT_TRUE(line.Start(&error)) << error;
    FillMemory(line.plc());
    const bool single = row.command == KOV_SINGLE_READ || row.command == KOV_SINGLE_WRITE;
    const char* text = TextOf(row.command);
    const int32_t count = single ? 1 : 4;
    const AddressDescriptor descriptor = single ? line.Single(text, 0) : line.Block(text, count);
    const std::vector<uint8_t> memory_before = HostBytes(line.plc(), descriptor, count);

    uint8_t buffer[KOV_BLOCK_MAX_BYTES + 4];
    for (size_t i = 0; i < sizeof buffer; ++i) buffer[i] = static_cast<uint8_t>(0xC0 ^ i);
    uint8_t before[sizeof buffer];
    std::memcpy(before, buffer, sizeof buffer);
    IoRequest io{text, 0, descriptor, 0, count, 0, buffer};

    line.plc().Script(ScriptFor(row));
    LogCapture log;
    const int32_t result = line.Run(row.command, &io);
    line.Settle();

    const Outcome expected = Expect(row);
    EXPECT_EQ(result, expected.result);
    std::vector<std::string> texts;
    for (const auto& logged : log.lines()) {
      EXPECT_EQ(logged.level, KOV_LOG_DETAIL) << logged.text;
      texts.push_back(logged.text);
    }
    EXPECT_EQ(texts, expected.lines);

    const size_t at = single ? 2 : 0;
    const bool word = KovIsWordOperand(&descriptor);
    const size_t length = single ? 2 : static_cast<size_t>(word ? 2 * count : count);
    const std::vector<uint8_t> in_buffer(buffer + at, buffer + at + length);
    const std::vector<uint8_t> memory_after = HostBytes(line.plc(), descriptor, count);
    if (IsRead(row.command)) {
      // The true value on success, the old contents on failure; never anything else.
      EXPECT_EQ(in_buffer,
                result == KOV_RESULT_OK ? memory_after : std::vector<uint8_t>(before + at, before + at + length));
      EXPECT_EQ(memory_after, memory_before);
    } else {
      const std::vector<uint8_t> written(buffer + at, buffer + at + length);
      if (result == KOV_RESULT_OK) {
        EXPECT_EQ(memory_after, written) << "a confirmed write is not in the PLC";
      } else {
        EXPECT_TRUE(memory_after == written || memory_after == memory_before) << "a failed write left a mix";
      }
      EXPECT_EQ(std::memcmp(buffer, before, sizeof buffer), 0) << "a write changed the value buffer";
    }
    // Nothing outside the transferred bytes moved in the host's buffer.
    for (size_t i = 0; i < sizeof buffer; ++i) {
      if (i < at || i >= at + length) {
        EXPECT_EQ(buffer[i], before[i]) << "buffer byte " << i;
      }
    }
  }
}

}  // namespace
}  // namespace tavro::test
