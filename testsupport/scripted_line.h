// A scripted line in place of the serial layer, for tests and fuzzers that
// link the module's core without a port: it records what the driver writes,
// answers each write with the reply scripted for it, hands out bytes that
// were fed to it, and counts purges. One line per process.
//
// Reads behave like a port whose read time-out has passed at once: ReadBytes
// takes what is waiting, and fails with kIoFailed when that is not enough.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavro::scripted {

enum class WriteFault {
  kNone,
  kFail,   // WriteBytes returns kIoFailed, nothing written
  kShort,  // WriteBytes writes all but the last byte and returns kShortWrite
};

// What the line does with one WriteBytes call.
struct Turn {
  std::vector<uint8_t> reply;  // bytes that become readable once the write is done
  WriteFault fault = WriteFault::kNone;
};

// Forgets everything: no turns, nothing waiting, no records.
void Reset();

// Queues the answer to the next write that has no turn yet. Writes beyond the
// script are taken and answered with silence.
void AddTurn(Turn turn);
void AddTurns(const std::vector<Turn>& turns);
size_t TurnsLeft();

// Bytes readable now, ahead of any reply still to come.
void Feed(const uint8_t* bytes, size_t count);

// Every byte string the driver wrote (failed writes included), in order.
const std::vector<std::vector<uint8_t>>& Writes();
int PurgeCount();
int DiscardCount();    // DiscardStaleInput calls
int QuietWaitCount();  // AwaitQuiet calls
int ReadCount();       // ReadBytes calls

// The handle OpenPort hands out; OpenPort fails when `fail` is set.
void SetOpenFails(bool fail);
constexpr uintptr_t kHandle = 0x5C;

}  // namespace tavro::scripted
