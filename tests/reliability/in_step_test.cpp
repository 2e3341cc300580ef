// Late and repeated answers on a line that keeps time. The simulator paces
// both directions at 9600 baud 8N2 with a 5 ms turnaround, as a real line
// does, so an answer that comes late or twice is still on its way when the
// driver sends its next telegram: the case an instant pseudo-terminal never
// shows. Each row runs a sequence of transactions on distinct operands with
// one fault on one of them, and checks that no transaction reports another
// operand's value or confirms a write the PLC did not get, that no bit write
// changes any other bit of the PLC's memory, and that the line is back in
// step one transaction after the fault. Every row runs with a PLC that
// answers telegrams that came while it was answering afterwards, and with
// one that drops them.
//
// The simulator runs in this process, and the line keeps time only as well as
// the machine lets its thread run. A virtual machine now and then holds a
// thread up for several milliseconds even when idle, and a simulator held up
// between an answer and its copy sends the copy when the true answer would
// come: that shape no driver can tell from a true answer. The simulator
// notes how long it was held up while sending a faulted reply, and a run in
// which that was longer than kHeldUpUs is not judged but run again. The
// suite runs this test alone (RUN_SERIAL) so that such runs stay rare.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "testsupport/sim_line.h"

namespace tavro::test {
namespace {

using sim::Fault;
using sim::FaultKind;
using sim::WhileAnswering;

constexpr int32_t kTimeout = 6;  // 60 ms: a 100 ms delay is late
constexpr int kDelayMs = 100;
constexpr int kTransactions = 6;
constexpr int kFaulted = 2;  // the transaction whose exchange gets the fault (0-based)
// Two and a half characters at 9600 8N2: a copy held up less than that still
// starts well before the request could have crossed the line.
constexpr int64_t kHeldUpUs = 3000;
constexpr int kTries = 5;

// kPollThenBitWrite: byte reads and bit writes taking turns, as a host that
// polls and writes does; the fault is on a read, the bit write after it.
enum class Kind { kWordRead, kBlockRead, kByteRead, kBitWrite, kWordWrite, kPollThenBitWrite };

// Which telegram of the faulted transaction gets the fault: its first (the
// read request, the inner read of a bit write, a write request) or, for
// writes, its data telegram.
enum class On { kFirst, kData };

struct Row {
  Kind kind;
  Fault fault;
  On on;
  const char* name;
  // The fault comes on the first exchange after the port is opened, before
  // any answer has shown the driver that the line keeps time.
  bool cold = false;
};

const Row kRows[] = {
    {Kind::kWordRead, {FaultKind::kDelay, kDelayMs}, On::kFirst, "word read, late answer"},
    {Kind::kWordRead, {FaultKind::kDouble}, On::kFirst, "word read, answer twice"},
    {Kind::kWordRead, {FaultKind::kLate}, On::kFirst, "word read, answer held to the next telegram"},
    {Kind::kBlockRead, {FaultKind::kDelay, kDelayMs}, On::kFirst, "block read, late answer"},
    {Kind::kBlockRead, {FaultKind::kDouble}, On::kFirst, "block read, answer twice"},
    {Kind::kBitWrite, {FaultKind::kDelay, kDelayMs}, On::kFirst, "bit write, late answer to its read"},
    {Kind::kBitWrite, {FaultKind::kDouble}, On::kFirst, "bit write, its read answered twice"},
    {Kind::kPollThenBitWrite, {FaultKind::kDelay, kDelayMs}, On::kFirst, "byte read late, then a bit write"},
    {Kind::kPollThenBitWrite, {FaultKind::kDouble}, On::kFirst, "byte read twice, then a bit write"},
    {Kind::kWordWrite, {FaultKind::kDelay, kDelayMs}, On::kFirst, "word write, late permission"},
    {Kind::kWordWrite, {FaultKind::kDouble}, On::kFirst, "word write, permission twice"},
    {Kind::kWordWrite, {FaultKind::kDelay, kDelayMs}, On::kData, "word write, late confirmation"},
    {Kind::kWordWrite, {FaultKind::kDouble}, On::kData, "word write, confirmation twice"},
    {Kind::kWordRead, {FaultKind::kDouble}, On::kFirst, "first answer after the open twice", true},
    {Kind::kBlockRead, {FaultKind::kDouble}, On::kFirst, "first block answer after the open twice", true},
    {Kind::kWordRead, {FaultKind::kLate}, On::kFirst, "first answer after the open held to the next telegram", true},
};

// Kinds of transaction, as a sequence runs them.
Kind TransactionKind(Kind kind, int i) {
  if (kind != Kind::kPollThenBitWrite) return kind;
  return i % 2 == 0 ? Kind::kByteRead : Kind::kBitWrite;
}

int TelegramsOf(Kind kind) {
  switch (kind) {
    case Kind::kByteRead:
    case Kind::kWordRead:
    case Kind::kBlockRead:
      return 1;
    case Kind::kWordWrite:
      return 2;
    case Kind::kBitWrite:
      return 3;  // the inner read, the write request, the data
    case Kind::kPollThenBitWrite:
      break;
  }
  return 1;
}

// Telegrams of the transactions before transaction `i`, faults aside.
int TelegramsBefore(Kind kind, int i) {
  int telegrams = 0;
  for (int j = 0; j < i; ++j) telegrams += TelegramsOf(TransactionKind(kind, j));
  return telegrams;
}

// The operand of transaction `i`: words three apart, bits in bytes four apart.
std::string OperandOf(Kind kind, int i) {
  switch (kind) {
    case Kind::kWordRead:
    case Kind::kWordWrite:
      return "MW" + std::to_string(3 * i);
    case Kind::kBlockRead:
      return "MW" + std::to_string(8 * i);
    case Kind::kBitWrite:
      return "M" + std::to_string(4 * i) + ".4";
    case Kind::kByteRead:
      return "MB" + std::to_string(4 * i) + ".0";
    case Kind::kPollThenBitWrite:
      break;
  }
  return {};
}

// Distinct known contents, so that a value taken from another operand shows.
void FillMemory(sim::Simulator& plc) {
  for (uint32_t a = 0; a < 0x10000; ++a) plc.SetByte(static_cast<uint16_t>(a), static_cast<uint8_t>(a * 37 + 11));
}

struct Outcome {
  int32_t result = -1;
  std::vector<std::string> log;       // the driver's lines of the transaction
  std::vector<std::string> problems;  // what it did wrong
};

// "" when equal, else where the PLC's memory first differs from the expected.
std::string MemoryDifference(const std::vector<uint8_t>& image, const std::vector<uint8_t>& expected) {
  for (size_t a = 0; a < image.size() && a < expected.size(); ++a) {
    if (image[a] != expected[a]) {
      return " (byte " + std::to_string(a) + " holds " + std::to_string(image[a]) + ", expected " +
             std::to_string(expected[a]) + ")";
    }
  }
  return image.size() == expected.size() ? "" : " (sizes differ)";
}

template <typename T>
void Compare(Outcome& outcome, const T& got, const T& expected, const std::string& what) {
  if (got == expected) return;
  outcome.problems.push_back(what + ": got " + ::testing::PrintToString(got) + ", expected " +
                             ::testing::PrintToString(expected));
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

class InStep : public ::testing::TestWithParam<WhileAnswering> {
 protected:
  void RunRow(const Row& row, sim::Model model) {
    for (int attempt = 1; attempt <= kTries; ++attempt) {
      int64_t held_up_us = 0;
      std::vector<std::string> problems = RunRowOnce(row, model, held_up_us);
      if (held_up_us > kHeldUpUs) continue;
      for (const std::string& problem : problems) ADD_FAILURE() << problem;
      return;
    }
    ADD_FAILURE() << "the simulator was held up for more than " << kHeldUpUs
                  << " us while sending the faulted reply in " << kTries
                  << " runs in a row: this machine cannot keep a paced line's time";
  }

  // One run of a row on a fresh line: what went wrong, and how long the
  // simulator was held up while sending the faulted reply.
  std::vector<std::string> RunRowOnce(const Row& row, sim::Model model, int64_t& held_up_us) {
    LineOptions options = Options(model, 3, kTimeout);
    options.pace_baud = 9600;
    options.turnaround_ms = 5;
    options.while_answering = GetParam();
    SimLine line(options);
    std::string error;
    if (!line.Start(&error)) return {"the simulator did not start: " + error};
    FillMemory(line.plc());
    if (!row.cold && !WarmUp(line)) return {"a read before the fault failed"};
    const int faulted = row.cold ? 0 : kFaulted;

    std::vector<Fault> script(static_cast<size_t>(TelegramsBefore(row.kind, faulted)));
    if (row.on == On::kData) script.push_back(Fault{});
    script.push_back(row.fault);
    line.plc().Script(script);

    std::vector<Outcome> outcomes;
    for (int i = 0; i < kTransactions; ++i) outcomes.push_back(RunOne(line, TransactionKind(row.kind, i), i));
    held_up_us = line.plc().counters().longest_fault_hold_up_us;

    std::vector<std::string> problems;
    for (int i = 0; i < kTransactions; ++i) {
      const Outcome& outcome = outcomes[static_cast<size_t>(i)];
      const std::string where =
          "transaction " + std::to_string(i) + " on " + OperandOf(TransactionKind(row.kind, i), i) + ": ";
      for (const std::string& problem : outcome.problems) problems.push_back(where + problem);
      if (outcome.result != KOV_RESULT_OK) problems.push_back(where + "result " + std::to_string(outcome.result));
      // Back in step one transaction after the fault: the ones after it go
      // through at their first attempt.
      if ((i > faulted + 1 || i < faulted) && !outcome.log.empty()) {
        problems.push_back(where + "not at its first attempt:\n" + Joined(outcome.log));
      }
    }
    return problems;
  }

  // The driver judges answers by their time only once an answer has shown
  // that the line keeps time, as a host's first poll rounds show it; on a
  // busy machine the first answers may leave that open.
  static bool WarmUp(SimLine& line) {
    uint8_t buffer[4] = {};
    const AddressDescriptor descriptor = line.Single("MW100", 0);
    IoRequest io{"MW100", 0, descriptor, 0, 1, 0, buffer};
    for (int i = 0; i < 10; ++i) {
      if (line.Run(KOV_SINGLE_READ, &io) != KOV_RESULT_OK) return false;
    }
    return true;
  }

  // One transaction, checked against the PLC's memory.
  Outcome RunOne(SimLine& line, Kind kind, int i) {
    const std::string text = OperandOf(kind, i);
    uint8_t buffer[KOV_BLOCK_MAX_BYTES + 4] = {};
    const std::vector<uint8_t> image_before = line.plc().Image();
    LogCapture log;
    Outcome outcome;
    switch (kind) {
      case Kind::kWordRead: {
        const AddressDescriptor descriptor = line.Single(text.c_str(), 0);
        IoRequest io{text.c_str(), 0, descriptor, 0, 1, 0, buffer};
        outcome.result = line.Run(KOV_SINGLE_READ, &io);
        if (outcome.result == KOV_RESULT_OK) {
          Compare(outcome, std::vector<uint8_t>(buffer + 2, buffer + 4), HostBytes(line.plc(), descriptor, 1),
                  "a value read for another operand");
        }
        break;
      }
      case Kind::kByteRead: {
        const AddressDescriptor descriptor = line.Single(text.c_str(), 0);
        IoRequest io{text.c_str(), 0, descriptor, 0, 1, 0, buffer};
        outcome.result = line.Run(KOV_SINGLE_READ, &io);
        if (outcome.result == KOV_RESULT_OK) {
          Compare(outcome, int{ValueWord(buffer)}, int{line.plc().Byte(StartByte(descriptor))},
                  "a byte read for another operand");
        }
        break;
      }
      case Kind::kPollThenBitWrite:
        break;
      case Kind::kBlockRead: {
        const AddressDescriptor descriptor = line.Block(text.c_str(), 8);
        IoRequest io{text.c_str(), 0, descriptor, 0, 8, 0, buffer};
        outcome.result = line.Run(KOV_BLOCK_READ, &io);
        if (outcome.result == KOV_RESULT_OK) {
          Compare(outcome, std::vector<uint8_t>(buffer, buffer + 16), HostBytes(line.plc(), descriptor, 8),
                  "a block read for another operand");
        }
        break;
      }
      case Kind::kBitWrite: {
        const AddressDescriptor descriptor = line.Single(text.c_str(), KOV_KIND_DIGITAL);
        PutValueWord(buffer, 1);
        IoRequest io{text.c_str(), 0, descriptor, KOV_KIND_DIGITAL, 1, 0, buffer};
        outcome.result = line.Run(KOV_SINGLE_WRITE, &io);
        std::vector<uint8_t> expected = image_before;
        const uint16_t at = StartByte(descriptor);
        if (outcome.result == KOV_RESULT_OK) {
          expected[at] = static_cast<uint8_t>(expected[at] | 1u << descriptor.bit);
          // The PLC confirms only what it has stored.
          Compare(outcome, int{line.plc().Byte(at)}, int{expected[at]}, "a bit write confirmed before the PLC had it");
        }
        line.Settle();
        if (const std::string difference = MemoryDifference(line.plc().Image(), expected); !difference.empty()) {
          outcome.problems.push_back("a bit write changed other bits, or a confirmed one is missing" + difference);
        }
        break;
      }
      case Kind::kWordWrite: {
        const AddressDescriptor descriptor = line.Single(text.c_str(), 0);
        const auto value = static_cast<uint16_t>(0xA000 + i);
        PutValueWord(buffer, value);
        IoRequest io{text.c_str(), 0, descriptor, 0, 1, 0, buffer};
        outcome.result = line.Run(KOV_SINGLE_WRITE, &io);
        std::vector<uint8_t> expected = image_before;
        if (outcome.result == KOV_RESULT_OK) {
          const std::vector<uint8_t> host = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
          // The PLC confirms only what it has stored.
          Compare(outcome, HostBytes(line.plc(), descriptor, 1), host, "a write confirmed before the PLC had it");
        }
        line.Settle();
        if (outcome.result == KOV_RESULT_OK) {
          const uint16_t at = StartByte(descriptor);
          const std::vector<uint8_t> image = line.plc().Image();
          expected[at] = image[at];
          expected[at + 1] = image[at + 1];
        }
        if (const std::string difference = MemoryDifference(line.plc().Image(), expected); !difference.empty()) {
          outcome.problems.push_back("a write changed memory outside its operand" + difference);
        }
        break;
      }
    }
    outcome.log = log.texts();
    return outcome;
  }
};

TEST_P(InStep, NoValueForAnotherOperandBothModels) {
  for (const Row& row : kRows) {
    for (const sim::Model model : {sim::Model::kPs32, sim::Model::kPs306}) {
      SCOPED_TRACE(std::string(row.name) + (model == sim::Model::kPs32 ? ", PS32" : ", PS306"));
      RunRow(row, model);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(PacedLine, InStep, ::testing::Values(WhileAnswering::kAnswerAfter, WhileAnswering::kDrop),
                         [](const ::testing::TestParamInfo<WhileAnswering>& param_info) {
                           return param_info.param == WhileAnswering::kDrop ? std::string("PlcDropsWhileAnswering")
                                                                            : std::string("PlcAnswersAfterwards");
                         });

}  // namespace
}  // namespace tavro::test
