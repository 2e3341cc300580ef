// The soak: many transactions against the simulator with random single-byte
// faults on the line (a dropped reply, a truncated one, one corrupted byte,
// garbage before the reply, a refused write), checking every successful read
// against the simulator's memory and every successful write in it.
//
//   tavro_soak [--transactions N] [--fault-rate R] [--seed S] [--timeout T] [--paced 1]
//
// --paced 1: the simulators keep the line time of 9600 baud 8N2 in both
// directions with a 5 ms turnaround, as a real line does, and answers also
// come late (after the 60 ms time-out) or twice: the faults that only a line
// that keeps time turns into answers taken for the next request. The PS32
// answers telegrams that came while it was answering afterwards, the PS306
// drops them.
//
// Exits with status 1 when a wrong value was accepted, a write was lost or
// doubled, a result other than 0 or 2 came back, descriptors grew or the
// resident memory grew by more than 4 MiB after the warm-up.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "testsupport/sim_line.h"

namespace tavro::test {
namespace {

constexpr size_t kBufferSize = KOV_BLOCK_MAX_BYTES + 4;
constexpr int32_t kPacedTimeout = 6;  // 60 ms, in 10 ms units
constexpr int kPacedDelayMs = 100;    // a late answer comes after the time-out
constexpr long kPacedRun = 50;

struct Settings {
  long transactions = 100000;
  double fault_rate = 0.10;
  uint32_t seed = 1;
  int32_t timeout = 10;  // 10 ms units: a dropped reply costs one of these per attempt
  bool paced = false;
};

struct Figures {
  long transactions = 0, succeeded = 0, failed = 0, odd_results = 0;
  long reads_checked = 0, writes_checked = 0;
  long wrong_values = 0, changed_on_failure = 0, lost_writes = 0, torn_writes = 0, stray_changes = 0;
};

// One operation, as the host would set it up: the operand's descriptor from
// the address checks, and the count.
struct Operation {
  int32_t command;
  AddressDescriptor descriptor;
  int32_t count;
  std::string text;
};

class Soak {
 public:
  Soak(uint32_t seed, SimLine& line) : line_(line), random_(seed) {}

  // The bytes the soak works in: marker words 0 to 120, below the PS306/PS316
  // memory gap, so that they exist on both models.
  std::pair<uint16_t, uint16_t> Region() {
    if (region_end_ == 0) {
      region_first_ = StartByte(Descriptor("MW0", true, 0));
      region_end_ = static_cast<uint16_t>(StartByte(Descriptor("MW" + std::to_string(kHighestMarker), true, 0)) + 2);
    }
    return {region_first_, region_end_};
  }

  AddressDescriptor Descriptor(const std::string& text, bool single, int32_t kind_or_count) const {
    ParseRequest request{text.c_str(), 0, single ? kind_or_count : 0, single ? 1 : kind_or_count, {}};
    const int32_t result = line_.Run(single ? KOV_SINGLE_ADDRESS_PARSER : KOV_BLOCK_ADDRESS_PARSER, &request);
    if (result != KOV_RESULT_OK) {
      std::fprintf(stderr, "soak: %s refused\n", text.c_str());
      std::exit(2);
    }
    return request.descriptor;
  }

  Operation Pick() {
    const int32_t commands[] = {KOV_SINGLE_READ, KOV_BLOCK_READ, KOV_SINGLE_WRITE, KOV_BLOCK_WRITE};
    const int32_t command = commands[Uniform(0, 3)];
    const bool single = command == KOV_SINGLE_READ || command == KOV_SINGLE_WRITE;
    const int form = single ? Uniform(0, 2) : Uniform(1, 2);  // bit, byte, word
    const int number = Uniform(0, single ? kHighestMarker : kHighestMarker - 8);
    std::string text;
    int32_t count = 1;
    if (form == 0) {
      text = "M" + std::to_string(number) + "." + std::to_string(Uniform(0, 15));
    } else if (form == 1) {
      text = "MB" + std::to_string(number) + (Uniform(0, 1) != 0 ? ".8" : ".0");
      if (!single) count = Uniform(1, 16);
    } else {
      text = "MW" + std::to_string(number);
      if (!single) count = Uniform(1, 8);
    }
    const int32_t kind = form == 0 ? KOV_KIND_DIGITAL : Uniform(0, 1);
    return {command, Descriptor(text, single, single ? kind : count), count, text};
  }

  int Uniform(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

  void Run(Figures& figures) {
    const Operation op = Pick();
    const bool single = op.command == KOV_SINGLE_READ || op.command == KOV_SINGLE_WRITE;
    const bool write = op.command == KOV_SINGLE_WRITE || op.command == KOV_BLOCK_WRITE;
    uint8_t buffer[kBufferSize];
    for (auto& b : buffer) b = static_cast<uint8_t>(Uniform(0, 255));
    uint8_t before[kBufferSize];
    std::memcpy(before, buffer, kBufferSize);
    const auto [region_first, region_end] = Region();
    const std::vector<uint8_t> memory_before = Memory(region_first, region_end);

    IoRequest io{op.text.c_str(), 0, op.descriptor, Uniform(0, 1), op.count, 0, buffer};
    previous_lines_ = std::move(lines_);
    LogCapture log;
    const int32_t result = line_.Run(op.command, &io);
    lines_ = log.texts();
    ++figures.transactions;
    if (result == KOV_RESULT_OK) {
      ++figures.succeeded;
    } else if (result == KOV_RESULT_FAILED) {
      ++figures.failed;
    } else {
      ++figures.odd_results;
    }

    // What the operation may have changed in the PLC: the bytes it names.
    const uint16_t start = StartByte(op.descriptor);
    const int32_t length = KovIsWordOperand(&op.descriptor) ? 2 * (single ? 1 : op.count) : (single ? 1 : op.count);
    std::vector<uint8_t> memory_after = Memory(region_first, region_end);
    if (write && result == KOV_RESULT_OK) {
      // The simulator stores a data telegram before it confirms it; give a
      // late telegram a moment all the same before calling the write lost.
      const std::vector<uint8_t> wanted = Written(op, before, memory_before, region_first);
      for (int wait = 0; wait < 20 && Slice(memory_after, start - region_first, length) != wanted; ++wait) {
        line_.Settle(100);
        memory_after = Memory(region_first, region_end);
      }
      ++figures.writes_checked;
      if (Slice(memory_after, start - region_first, length) != wanted) {
        ++figures.lost_writes;
        Report("write lost", op);
      }
    } else if (write) {
      // A failed write leaves the old bytes or the new ones, never a mix.
      const std::vector<uint8_t> wanted = Written(op, before, memory_before, region_first);
      const std::vector<uint8_t> now = Slice(memory_after, start - region_first, length);
      if (now != wanted && now != Slice(memory_before, start - region_first, length)) {
        ++figures.torn_writes;
        Report("failed write left a mix", op);
      }
    }
    // Nothing but the operand's bytes changed (a doubled or stray write shows here).
    for (size_t i = 0; i < memory_after.size(); ++i) {
      const auto address = static_cast<int32_t>(region_first + i);
      if ((!write || address < start || address >= start + length) && memory_after[i] != memory_before[i]) {
        ++figures.stray_changes;
        Report("memory outside the operand changed", op);
        break;
      }
    }

    if (!write && result == KOV_RESULT_OK) {
      ++figures.reads_checked;
      if (!ReadMatches(op, io, buffer, before, memory_after, region_first)) {
        ++figures.wrong_values;
        Report("wrong value accepted", op);
      }
    } else if (!write || !single || op.descriptor.bit == -1) {
      // A failed read stores nothing; a write never changes the buffer
      // (a bit write restores the value word it used).
      if (std::memcmp(buffer, before, kBufferSize) != 0) {
        ++figures.changed_on_failure;
        Report("value buffer changed", op);
      }
    } else if (std::memcmp(buffer, before, kBufferSize) != 0) {
      ++figures.changed_on_failure;
      Report("bit write did not restore the value word", op);
    }
  }

 private:
  std::vector<uint8_t> Memory(uint16_t first, uint16_t end) const {
    std::vector<uint8_t> bytes;
    bytes.reserve(static_cast<size_t>(end - first));
    for (uint32_t a = first; a < end; ++a) bytes.push_back(line_.plc().Byte(static_cast<uint16_t>(a)));
    return bytes;
  }

  static std::vector<uint8_t> Slice(const std::vector<uint8_t>& bytes, int32_t at, int32_t length) {
    return {bytes.begin() + at, bytes.begin() + at + length};
  }

  bool Ps32() const { return line_.plc().model() == sim::Model::kPs32; }

  // The PLC bytes a successful write leaves at the operand.
  std::vector<uint8_t> Written(const Operation& op, const uint8_t* buffer, const std::vector<uint8_t>& memory,
                               uint16_t region_first) const {
    const uint16_t start = StartByte(op.descriptor);
    const uint16_t value = ValueWord(buffer);
    if (op.command == KOV_SINGLE_WRITE) {
      if (op.descriptor.width == 8) {
        uint8_t byte = static_cast<uint8_t>(value);
        if (op.descriptor.bit != -1) {
          const uint8_t old = memory[static_cast<size_t>(start - region_first)];
          const auto mask = static_cast<uint8_t>(1u << op.descriptor.bit);
          byte = value != 0 ? static_cast<uint8_t>(old | mask) : static_cast<uint8_t>(old & ~mask);
        }
        return {byte};
      }
      const auto high = static_cast<uint8_t>(value >> 8), low = static_cast<uint8_t>(value);
      return Ps32() ? std::vector<uint8_t>{high, low} : std::vector<uint8_t>{low, high};
    }
    const int32_t length = KovIsWordOperand(&op.descriptor) ? 2 * op.count : op.count;
    std::vector<uint8_t> bytes(buffer, buffer + length);
    if (KovIsWordOperand(&op.descriptor) && Ps32()) {
      for (size_t i = 0; i + 1 < bytes.size(); i += 2) std::swap(bytes[i], bytes[i + 1]);
    }
    return bytes;
  }

  bool ReadMatches(const Operation& op, const IoRequest& io, const uint8_t* buffer, const uint8_t* before,
                   const std::vector<uint8_t>& memory, uint16_t region_first) const {
    const uint16_t start = StartByte(op.descriptor);
    const auto at = static_cast<size_t>(start - region_first);
    if (op.command == KOV_SINGLE_READ) {
      uint16_t expected = 0;
      if (op.descriptor.width == 16) {
        expected = Ps32() ? static_cast<uint16_t>(memory[at] << 8 | memory[at + 1])
                          : static_cast<uint16_t>(memory[at + 1] << 8 | memory[at]);
      } else if (op.descriptor.bit != -1) {
        expected = static_cast<uint16_t>((memory[at] >> op.descriptor.bit) & 1);
      } else {
        expected =
            io.kind == KOV_KIND_SIGNED_BYTE ? static_cast<uint16_t>(static_cast<int8_t>(memory[at])) : memory[at];
      }
      return ValueWord(buffer) == expected && buffer[0] == before[0] && buffer[1] == before[1] &&
             std::memcmp(buffer + 4, before + 4, kBufferSize - 4) == 0;
    }
    const int32_t length = KovIsWordOperand(&op.descriptor) ? 2 * op.count : op.count;
    std::vector<uint8_t> expected(memory.begin() + static_cast<long>(at),
                                  memory.begin() + static_cast<long>(at) + length);
    if (KovIsWordOperand(&op.descriptor) && Ps32()) {
      for (size_t i = 0; i + 1 < expected.size(); i += 2) std::swap(expected[i], expected[i + 1]);
    }
    return std::memcmp(buffer, expected.data(), expected.size()) == 0 &&
           std::memcmp(buffer + length, before + length, kBufferSize - static_cast<size_t>(length)) == 0;
  }

  // The failure, with what the driver logged during this transaction and the one before.
  void Report(const char* what, const Operation& op) const {
    std::fprintf(stderr, "soak: %s: command %d '%s' count %d\n", what, op.command, op.text.c_str(), op.count);
    for (const auto& line : previous_lines_) std::fprintf(stderr, "  before: %s\n", line.c_str());
    for (const auto& line : lines_) std::fprintf(stderr, "  now:    %s\n", line.c_str());
  }

  SimLine& line_;
  std::mt19937 random_;
  std::vector<std::string> lines_, previous_lines_;
  static constexpr int kHighestMarker = 120;
  uint16_t region_first_ = 0, region_end_ = 0;
};

Settings ParseArguments(int argc, char** argv) {
  Settings settings;
  bool timeout_given = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const char* value = argv[i + 1];
    if (name == "--transactions") {
      settings.transactions = std::strtol(value, nullptr, 10);
    } else if (name == "--fault-rate") {
      settings.fault_rate = std::strtod(value, nullptr);
    } else if (name == "--seed") {
      settings.seed = static_cast<uint32_t>(std::strtoul(value, nullptr, 10));
    } else if (name == "--timeout") {
      settings.timeout = static_cast<int32_t>(std::strtol(value, nullptr, 10));
      timeout_given = true;
    } else if (name == "--paced") {
      settings.paced = std::strtol(value, nullptr, 10) != 0;
    } else {
      std::fprintf(stderr,
                   "usage: tavro_soak [--transactions N] [--fault-rate R] [--seed S] [--timeout T] [--paced 1]\n");
      std::exit(2);
    }
  }
  if (settings.paced && !timeout_given) settings.timeout = kPacedTimeout;
  return settings;
}

int Main(int argc, char** argv) {
  const Settings settings = ParseArguments(argc, argv);
  host::ConfigureLog({.stream = nullptr});
  if (!LoadedModule().loaded()) return 2;

  // Two lines, one per model, taking turns.
  std::vector<std::unique_ptr<SimLine>> lines;
  std::vector<std::unique_ptr<Soak>> soaks;
  uint32_t seed = settings.seed;
  for (const sim::Model model : {sim::Model::kPs32, sim::Model::kPs306}) {
    LineOptions options = Options(model, static_cast<int32_t>(lines.size() + 1), settings.timeout);
    if (settings.paced) {
      options.pace_baud = 9600;
      options.turnaround_ms = 5;
      options.while_answering =
          model == sim::Model::kPs32 ? sim::WhileAnswering::kAnswerAfter : sim::WhileAnswering::kDrop;
    }
    lines.push_back(std::make_unique<SimLine>(options));
    std::string error;
    if (!lines.back()->Start(&error)) {
      std::fprintf(stderr, "soak: %s\n", error.c_str());
      return 2;
    }
    // Distinct contents from the start, so that a value taken from another
    // operand shows.
    for (uint32_t a = 0; a < 0x10000; ++a) {
      lines.back()->plc().SetByte(static_cast<uint16_t>(a), static_cast<uint8_t>(a * 37 + 11));
    }
    sim::FaultRates rates;
    const double each = settings.fault_rate / (settings.paced ? 7 : 5);
    rates.no_reply = rates.truncate = rates.corrupt = rates.garbage = rates.nack = each;
    if (settings.paced) {
      rates.twice = rates.delay = each;
      rates.delay_ms = kPacedDelayMs;
    }
    rates.seed = seed++;
    lines.back()->plc().SetRates(rates);
    soaks.push_back(std::make_unique<Soak>(seed++, *lines.back()));
  }

  Figures figures;
  const int descriptors_start = OpenDescriptorCount();
  long resident_after_warm_up = -1;
  const auto started = std::chrono::steady_clock::now();
  for (long i = 0; i < settings.transactions; ++i) {
    // Paced lines take turns in runs of transactions: an answer still on its
    // way would be gone by the time the other line's transaction had ended.
    const long turn = settings.paced ? i / kPacedRun : i;
    soaks[static_cast<size_t>(turn) % soaks.size()]->Run(figures);
    if (i % 500 == 499) {
      for (auto& line : lines) line->plc().ClearTranscript();
    }
    if (i + 1 == settings.transactions / 10) resident_after_warm_up = ResidentKiB();
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  for (auto& line : lines) line->plc().ClearTranscript();
  const long resident_end = ResidentKiB();
  const int descriptors_end = OpenDescriptorCount();

  uint64_t faults = 0, data_telegrams = 0;
  for (auto& line : lines) {
    const sim::Counters c = line->plc().counters();
    for (const uint64_t f : c.faults) faults += f;
    faults -= c.faults[0];
    data_telegrams += c.data_telegrams;
  }
  std::printf("transactions        %ld in %.1f s (%.0f/s)\n", figures.transactions, seconds,
              static_cast<double>(figures.transactions) / seconds);
  std::printf("succeeded / failed  %ld / %ld (other results: %ld)\n", figures.succeeded, figures.failed,
              figures.odd_results);
  std::printf("faults injected     %llu\n", static_cast<unsigned long long>(faults));
  std::printf("reads checked       %ld, wrong values accepted: %ld\n", figures.reads_checked, figures.wrong_values);
  std::printf("writes checked      %ld, lost: %ld, torn by a failure: %ld, stray changes: %ld\n",
              figures.writes_checked, figures.lost_writes, figures.torn_writes, figures.stray_changes);
  std::printf("data telegrams      %llu\n", static_cast<unsigned long long>(data_telegrams));
  std::printf("buffers changed     %ld\n", figures.changed_on_failure);
  std::printf("descriptors         %d -> %d\n", descriptors_start, descriptors_end);
  std::printf("resident memory     %ld KiB after warm-up -> %ld KiB\n", resident_after_warm_up, resident_end);

  const bool clean = figures.odd_results == 0 && figures.wrong_values == 0 && figures.lost_writes == 0 &&
                     figures.torn_writes == 0 && figures.stray_changes == 0 && figures.changed_on_failure == 0 &&
                     descriptors_end == descriptors_start &&
                     (resident_after_warm_up < 0 || resident_end - resident_after_warm_up <= 4096);
  std::printf("%s\n", clean ? "soak: clean" : "soak: FAILED");
  return clean ? 0 : 1;
}

}  // namespace
}  // namespace tavro::test

int main(int argc, char** argv) { return tavro::test::Main(argc, argv); }
