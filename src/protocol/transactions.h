// The read and write transactions behind the four data commands, and what
// the two share: the check of the host's request with its log line, and the
// attempt loop. The commands themselves are in data_commands.cpp.
#pragma once

#include <tavro/kov.h>

#include <cstdint>

#include "protocol/io_request.h"
#include "protocol/line_timing.h"
#include "serial/serial.h"

namespace tavro::protocol {

// Attempts per transaction, the first one included.
constexpr int32_t kAttempts = 6;

// One read transaction. Returns 0, 1 (no open port, refused request) or 2
// (all attempts failed).
int32_t DoRead(KovRequest& request, Transfer transfer);

// Moves the data of a response telegram into the value buffer. Returns false
// (logged) when the announced data length is wrong; nothing is stored then.
bool StoreData(KovRequest& request, const uint8_t* telegram, Transfer transfer);

// One write transaction, with the same results as DoRead.
int32_t DoWrite(KovRequest& request, Transfer transfer);

enum class Transaction { kRead, kWrite };

// The host's request of a transaction that may go ahead: the port is open and
// CheckRequest accepts the request. Otherwise nullptr, the transaction's
// result being 1; a refused request is logged in the words of the
// transaction ("DoRead()" or "DoWrite()"), a missing port is not logged.
IoRequest* Admit(KovRequest& request, Transfer transfer, Transaction transaction);

// Runs `attempt` until it succeeds, at most kAttempts times, and returns 0,
// or 2 when every attempt failed. `attempt` takes the attempt number (1 to
// kAttempts) for its log lines, logs its own failure, and returns true on
// success.
template <typename Attempt>
int32_t RunAttempts(DriverInstance& instance, IoRequest& io, Transfer transfer, const Attempt& attempt) {
  KovPort& port = instance.port;
  // The PLC speaks only when spoken to, and replies carry no address: a late
  // or repeated reply to an earlier exchange would be taken for this one's.
  serial::DiscardStaleInput(port);
  // A single command moves one unit whatever `count` holds, and the host's
  // record is left saying so, as hosts of this driver have always found it.
  // Nothing changes it between attempts, so it is written once.
  if (transfer == Transfer::kSingle) io.count = 1;
  bool went_wrong = false;
  for (int32_t number = 1; number <= kAttempts; ++number) {
    // What a failed attempt left on the line would be read as the next reply.
    if (number > 1) serial::PurgeInput(port);
    const bool done = attempt(number);
    if (done && !went_wrong) return KOV_RESULT_OK;
    // The answer to a failed attempt may still be on its way, and a success
    // after one may have taken that late answer, leaving its own to come:
    // either would be read as the answer to whatever is sent next.
    AwaitQuietLine(instance);
    if (done) return KOV_RESULT_OK;
    went_wrong = true;
  }
  return KOV_RESULT_FAILED;
}

}  // namespace tavro::protocol
