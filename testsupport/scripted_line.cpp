#include "testsupport/scripted_line.h"

#include <deque>

#include "serial/serial.h"

namespace tavro::scripted {
namespace {

struct Line {
  std::deque<Turn> turns;
  std::deque<uint8_t> waiting;
  std::vector<std::vector<uint8_t>> writes;
  int purges = 0;
  int discards = 0;
  int quiet_waits = 0;
  int reads = 0;
  bool open_fails = false;
  int32_t timeout = 0;
};

Line& TheLine() {
  static Line line;
  return line;
}

}  // namespace

void Reset() { TheLine() = Line{}; }

void AddTurn(Turn turn) { TheLine().turns.push_back(std::move(turn)); }

void AddTurns(const std::vector<Turn>& turns) {
  for (const auto& turn : turns) AddTurn(turn);
}

size_t TurnsLeft() { return TheLine().turns.size(); }

void Feed(const uint8_t* bytes, size_t count) {
  TheLine().waiting.insert(TheLine().waiting.end(), bytes, bytes + count);
}

const std::vector<std::vector<uint8_t>>& Writes() { return TheLine().writes; }
int PurgeCount() { return TheLine().purges; }
int DiscardCount() { return TheLine().discards; }
int QuietWaitCount() { return TheLine().quiet_waits; }
int ReadCount() { return TheLine().reads; }
void SetOpenFails(bool fail) { TheLine().open_fails = fail; }

}  // namespace tavro::scripted

namespace tavro::serial {

using scripted::Line;
using scripted::TheLine;

uint32_t HandleNumber(const KovPort& port) { return static_cast<uint32_t>(port.handle); }

int32_t OpenPort(const char*, const LineSettings&, LineControl, KovPort& port) {
  if (TheLine().open_fails) return kOpenFailed;
  port = KovPort{scripted::kHandle, kOpenReadTimeoutMs, 0};
  TheLine().timeout = kOpenReadTimeoutMs / 10;
  return kOk;
}

int32_t ClosePort(const KovPort&) { return kOk; }

int32_t SetReadTimeout(KovPort& port, int32_t timeout) {
  const int32_t previous = TheLine().timeout;
  TheLine().timeout = timeout;
  port.timeout_ms = timeout * 10;
  return previous;
}

void PurgeInput(KovPort&) {
  ++TheLine().purges;
  TheLine().waiting.clear();
}

void DiscardStaleInput(KovPort&) {
  ++TheLine().discards;
  TheLine().waiting.clear();
}

void AwaitQuiet(KovPort&, int32_t) {
  ++TheLine().quiet_waits;
  TheLine().waiting.clear();
}

int32_t BytesWaiting(KovPort&) { return static_cast<int32_t>(TheLine().waiting.size()); }

// The scripted line takes no time: every answer comes at once.
int64_t MonotonicMicroseconds() { return 0; }

int32_t WriteBytes(KovPort&, const uint8_t* bytes, int32_t count, int32_t& written) {
  Line& line = TheLine();
  line.writes.emplace_back(bytes, bytes + count);
  scripted::Turn turn;
  if (!line.turns.empty()) {
    turn = std::move(line.turns.front());
    line.turns.pop_front();
  }
  switch (turn.fault) {
    case scripted::WriteFault::kFail:
      return kIoFailed;
    case scripted::WriteFault::kShort:
      written = count - 1;
      return kShortWrite;
    case scripted::WriteFault::kNone:
      break;
  }
  written = count;
  line.waiting.insert(line.waiting.end(), turn.reply.begin(), turn.reply.end());
  return kOk;
}

int32_t ReadBytes(KovPort&, uint8_t* buffer, int32_t count, int32_t& received) {
  Line& line = TheLine();
  ++line.reads;
  received = 0;
  while (received < count && !line.waiting.empty()) {
    buffer[received++] = line.waiting.front();
    line.waiting.pop_front();
  }
  return received == count ? kOk : kIoFailed;
}

}  // namespace tavro::serial
