// Keeping the driver in step with the PLC. Replies carry no address, so a
// reply that comes late, or twice, looks like the answer to the next request,
// and once one extra reply is read, every later exchange would take the
// answer meant for the one before. Two things keep that from happening:
// after an exchange that went wrong the line is left to fall quiet before
// anything else is sent, and on a line that keeps time (a real serial line)
// an answer that is complete sooner than the request and the answer could
// cross the line is known to be stale.
#pragma once

#include <tavro/kov.h>

#include <cstdint>

#include "protocol/framing.h"

namespace tavro::protocol {

// What the answers have shown of the line (KovPort.timing). An answer whose
// bytes came one after another at the line's pace shows a line that keeps
// time: a busy machine delays a pseudo-terminal's answer too, but hands it
// over at once when it comes. An answer sooner than its line time and handed
// over at once shows a line that does not.
// A slow virtual UART on a busy machine can look paced once or twice, so
// kPacedAnswers such answers in a row are asked for.
enum LineTiming : int32_t {
  kTimingUnknown = 0,   // no answer since the port was opened that told
  kTimingPaced = 1,     // answers take the line time of their characters
  kTimingSuspect = 2,   // paced, but the last answer came too soon
  kTimingAtOnce = 3,    // answers come at once (a pseudo-terminal): no judging by time
  kTimingCounting = 4,  // this and the values above: 1, 2, ... paced answers in a row so far
};
constexpr int32_t kPacedAnswers = 3;

// The line time of `characters` characters at the instance's line settings,
// in microseconds; 0 for settings without a rate.
int64_t LineTimeMicroseconds(const LineSettings& settings, int32_t characters);

// How long the line must stay silent before it is taken to be in step again:
// a request and the longest answer on the line plus 50 ms for the PLC to
// start answering, but never longer than the read time-out.
int32_t QuietMilliseconds(const DriverInstance& instance);

// Waits until the line has fallen quiet, throwing away what comes meanwhile.
void AwaitQuietLine(DriverInstance& instance);

// The moment a request starts on its way, for ReceiveAnswer.
int64_t RequestStart();

enum class AnswerTiming { kInStep, kTooSoon };

struct TimedAnswer {
  ReceiveResult received;
  AnswerTiming timing;  // kInStep unless the answer came complete
};

// Receives an answer of n + 1 bytes (as Receive) to the `sent` characters
// that went out from `started` on, and judges it by its time: on a line that
// keeps time, an answer complete before the request and the answer could
// have crossed the line was already on its way. An answer too soon again
// right after the line was left to fall quiet shows a line that does not
// keep time after all.
TimedAnswer ReceiveAnswer(DriverInstance& instance, uint8_t* buffer, int32_t& n, int64_t started, int32_t sent);

}  // namespace tavro::protocol
