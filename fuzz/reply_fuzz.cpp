// The read and write transactions fed arbitrary line bytes: a stand-in for the
// serial layer answers each telegram the driver writes with bytes taken from
// the input. The driver is held to a reference of the protocol: the same
// telegrams, purges, log lines, result and value buffer; nothing written
// outside the value buffer, the instance block or the request.
//
// Input: byte 0 picks the command (bits 0-1), the model (bit 2), the signed
// byte kind (bit 3) and a host request outside the rules (bit 4); bytes 1-7
// describe the operand and the value buffer; then, per telegram, one byte
// (below 0x80: the length of the reply that follows; 0x80: the write fails;
// 0xC0: the write is cut short) and the reply bytes.
#include <tavro/kov.h>

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_log.h"
#include "guarded.h"
#include "reference_exchange.h"
#include "testsupport/scripted_line.h"

namespace {

using tavro::fuzz::Answer;
using tavro::fuzz::CheckGuards;
using tavro::fuzz::Guarded;
using tavro::fuzz::TakeByte;
using tavro::fuzz::TakeInt32;
using tavro::fuzz::WriteOutcome;

constexpr size_t kHeaderSize = 8;
constexpr size_t kBufferSize = KOV_BLOCK_MAX_BYTES + 4;
constexpr int32_t kCommands[] = {KOV_SINGLE_READ, KOV_BLOCK_READ, KOV_SINGLE_WRITE, KOV_BLOCK_WRITE};

struct alignas(16) InstanceBytes {
  uint8_t bytes[KOV_INSTANCE_SIZE];
};

struct alignas(16) ValueBuffer {
  uint8_t bytes[kBufferSize];
};

InstanceBytes g_started;  // an instance after ColdStart on the stand-in line

std::vector<Answer> TakeAnswers(const uint8_t* data, size_t size, size_t at) {
  std::vector<Answer> answers;
  while (at < size) {
    const uint8_t head = data[at++];
    Answer answer;
    if ((head & 0x80) != 0) {
      answer.outcome = (head & 0x40) != 0 ? WriteOutcome::kShort : WriteOutcome::kFailed;
    } else {
      const size_t length = std::min<size_t>(head, size - at);
      answer.reply.assign(data + at, data + at + length);
      at += length;
    }
    answers.push_back(std::move(answer));
  }
  return answers;
}

void Script(const std::vector<Answer>& answers) {
  tavro::scripted::Reset();
  for (const auto& answer : answers) {
    tavro::scripted::Turn turn;
    turn.reply = answer.reply;
    turn.fault = answer.outcome == WriteOutcome::kFailed  ? tavro::scripted::WriteFault::kFail
                 : answer.outcome == WriteOutcome::kShort ? tavro::scripted::WriteFault::kShort
                                                          : tavro::scripted::WriteFault::kNone;
    tavro::scripted::AddTurn(std::move(turn));
  }
}

// An operand as the address checks would describe it.
AddressDescriptor Operand(const uint8_t* data, size_t size, int32_t& count, bool single) {
  const uint8_t form = TakeByte(data, size, 1) % 3;  // bit, byte, word
  static constexpr char kAreas[] = {'I', 'Q', 'M', 'M'};
  const char area = kAreas[(TakeByte(data, size, 1) >> 2) & 3];
  const auto address = static_cast<int32_t>(TakeByte(data, size, 2) | TakeByte(data, size, 3) << 8);
  const int32_t bit = single && form == 0 ? TakeByte(data, size, 4) & 7 : -1;
  const bool word = form == 2;
  count = single ? TakeByte(data, size, 5) : 1 + TakeByte(data, size, 5) % (word ? 32 : 64);
  return AddressDescriptor{0, area | (word ? KOV_AREA_WORD : 0), address, bit, word ? 16 : 8};
}

// A request no address check produces: any descriptor and count.
AddressDescriptor RawOperand(const uint8_t* data, size_t size, int32_t& count) {
  count = TakeInt32(data, size, 4) >> 16 | TakeByte(data, size, 5) << 16;
  return AddressDescriptor{0, TakeByte(data, size, 1) << 8 | 'M', TakeInt32(data, size, 2),
                           static_cast<int8_t>(TakeByte(data, size, 4)), TakeByte(data, size, 6)};
}

template <typename T>
bool SameBytes(const T& a, const T& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char folder[] = "/tmp/tavro-reply-fuzz-XXXXXX";
  if (mkdtemp(folder) == nullptr || chdir(folder) != 0) {
    std::perror("private folder");
    std::abort();
  }
  std::memset(g_started.bytes, 0xA5, sizeof g_started.bytes);
  tavro::scripted::Reset();
  ColdStartParams params{"ttyS0", 1, 10, LineSettings{9600, 8, 2, 0}};
  KovRequest request{reinterpret_cast<DriverInstance*>(g_started.bytes), KOV_COLD_START, 1, 0, &params};
  if (KovMain(&request) != KOV_RESULT_OK) {
    std::fprintf(stderr, "ColdStart on the stand-in line failed\n");
    std::abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t flags = TakeByte(data, size, 0);
  const int32_t command = kCommands[flags & 3];
  const bool single = command == KOV_SINGLE_READ || command == KOV_SINGLE_WRITE;
  const auto model = static_cast<uint8_t>((flags >> 2) & 1);
  const int32_t kind = (flags & 8) != 0 ? KOV_KIND_SIGNED_BYTE : 0;
  const bool raw = (flags & 16) != 0;
  int32_t count = 0;
  const AddressDescriptor descriptor = raw ? RawOperand(data, size, count) : Operand(data, size, count, single);
  const std::vector<Answer> answers = TakeAnswers(data, size, kHeaderSize);
  Script(answers);

  Guarded<InstanceBytes> instance;
  instance.value = g_started;
  auto* driver_instance = reinterpret_cast<DriverInstance*>(instance.value.bytes);
  driver_instance->model = model;
  const InstanceBytes instance_before = instance.value;

  Guarded<ValueBuffer> buffer;
  const uint8_t seed = TakeByte(data, size, 7);
  for (size_t i = 0; i < kBufferSize; ++i) buffer.value.bytes[i] = static_cast<uint8_t>(seed * 31 + i * 7);
  const ValueBuffer buffer_before = buffer.value;

  static const char kText[] = "MW12";
  Guarded<IoRequest> io;
  io.value = IoRequest{kText, 0x11, descriptor, kind, count, 0x22, buffer.value.bytes};
  const IoRequest io_before = io.value;
  Guarded<KovRequest> request;
  request.value = KovRequest{driver_instance, command, 1, 0, &io.value};

  tavro::fuzz::ClearLog();
  const int32_t result = KovMain(&request.value);

  CheckGuards(instance, "instance block");
  CheckGuards(buffer, "value buffer");
  CheckGuards(io, "IoRequest");
  CheckGuards(request, "KovRequest");
  FUZZ_CHECK(result >= 0 && result <= 2, "result %d", result);
  // The telegram buffers change, and what the answers showed of the line's
  // timing; nothing else in the block does.
  const size_t tx_at = offsetof(DriverInstance, tx);
  const size_t timing_at = offsetof(DriverInstance, port) + offsetof(KovPort, timing);
  const size_t timing_end = timing_at + sizeof(int32_t);
  FUZZ_CHECK(
      std::memcmp(instance.value.bytes, instance_before.bytes, timing_at) == 0 &&
          std::memcmp(instance.value.bytes + timing_end, instance_before.bytes + timing_end, tx_at - timing_end) == 0,
      "instance fields written");
  const size_t buffers_end = tx_at + 2 * KOV_TELEGRAM_MAX;
  FUZZ_CHECK(std::memcmp(instance.value.bytes + buffers_end, instance_before.bytes + buffers_end,
                         sizeof instance_before.bytes - buffers_end) == 0,
             "instance block written past the telegram buffers");
  FUZZ_CHECK(io.value.text == io_before.text && io.value.data == io_before.data && io.value.kind == kind &&
                 io.value.reserved1 == 0x11 && io.value.reserved2 == 0x22 &&
                 SameBytes(io.value.descriptor, io_before.descriptor),
             "IoRequest fields written");
  if (raw) {
    // Outside the rules the guards are the check: no reference applies.
    return 0;
  }

  tavro::fuzz::Operation operation{command, model, descriptor, kind, count, kText};
  std::vector<uint8_t> expected_buffer(buffer_before.bytes, buffer_before.bytes + kBufferSize);
  const tavro::fuzz::Expected expected = tavro::fuzz::RunReference(operation, answers, expected_buffer);

  FUZZ_CHECK(result == expected.result, "result %d, expected %d", result, expected.result);
  FUZZ_CHECK(std::memcmp(buffer.value.bytes, expected_buffer.data(), kBufferSize) == 0,
             "value buffer differs from the reference (result %d)", result);
  FUZZ_CHECK(io.value.count == expected.count_after, "count %d, expected %d", io.value.count, expected.count_after);
  const auto& writes = tavro::scripted::Writes();
  FUZZ_CHECK(writes.size() == expected.telegrams.size(), "%zu telegrams, expected %zu", writes.size(),
             expected.telegrams.size());
  for (size_t i = 0; i < writes.size(); ++i) {
    FUZZ_CHECK(writes[i] == expected.telegrams[i], "telegram %zu differs", i);
  }
  FUZZ_CHECK(tavro::scripted::PurgeCount() == expected.purges, "%d purges, expected %d", tavro::scripted::PurgeCount(),
             expected.purges);
  FUZZ_CHECK(tavro::scripted::DiscardCount() == expected.discards, "%d discards of stale input, expected %d",
             tavro::scripted::DiscardCount(), expected.discards);
  FUZZ_CHECK(tavro::scripted::QuietWaitCount() == expected.quiet_waits, "%d waits for a quiet line, expected %d",
             tavro::scripted::QuietWaitCount(), expected.quiet_waits);
  const auto& lines = tavro::fuzz::Logged();
  FUZZ_CHECK(lines.size() == expected.lines.size(), "%zu log lines, expected %zu", lines.size(), expected.lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    FUZZ_CHECK(lines[i].level == expected.lines[i].level && lines[i].text == expected.lines[i].text,
               "log line %zu: [%d] '%s', expected '%s'", i, lines[i].level, lines[i].text.c_str(),
               expected.lines[i].text.c_str());
  }
  return 0;
}
