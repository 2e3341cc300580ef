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

namespace tavro::protocol {

// What the replies have shown of the line (KovPort.timing).
enum LineTiming : int32_t {
  kTimingUnknown = 0,  // no reply yet since the port was opened
  kTimingPaced = 1,    // answers take the line time of their characters
  kTimingAtOnce = 2,   // answers come at once (a pseudo-terminal): no judging by time
  kTimingSuspect = 3,  // paced, but the last answer came too soon
};

// The line time of `characters` characters at the instance's line settings,
// in microseconds; 0 for settings without a rate.
int64_t LineTimeMicroseconds(const LineSettings& settings, int32_t characters);

// How long the line must stay silent before it is taken to be in step again:
// a request and the longest answer on the line plus 50 ms for the PLC to
// start answering, but never longer than the read time-out.
int32_t QuietMilliseconds(const DriverInstance& instance);

// Waits until the line has fallen quiet, throwing away what comes meanwhile.
void AwaitQuietLine(DriverInstance& instance);

// The moment a request starts on its way, for JudgeAnswer.
int64_t RequestStart();

enum class AnswerTiming { kInStep, kTooSoon };

// Judges a complete answer by the time since its request started: on a line
// that keeps time, an answer complete before `characters` (the request's and
// the answer's) could have crossed the line was already on its way. The
// first answer after an open, which is known to be in step, tells whether the
// line keeps time; an answer too soon again right after the line was left to
// fall quiet shows that it does not.
AnswerTiming JudgeAnswer(DriverInstance& instance, int64_t started_us, int32_t characters);

}  // namespace tavro::protocol
