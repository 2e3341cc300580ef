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
// Neither shows it for sure: a slow virtual UART on a busy machine can look
// paced, and a driver held up until a stale answer on a real line was all in
// looks at once. So a line's kind is settled only by kPacedAnswers answers
// in a row showing the same, and a line once known to keep time is given up
// for one that does not only after that many answers too soon and at once
// right after it fell quiet; a stale answer taken for a true one would put
// every later value out of step, a true one taken for stale costs an attempt.
constexpr int32_t kPacedAnswers = 3;
enum LineTiming : int32_t {
  kTimingUnknown = 0,  // no answer since the port was opened that told
  kTimingPaced = 1,    // answers take the line time of their characters
  kTimingSuspect = 2,  // paced, but the last answer came too soon
  kTimingAtOnce = 3,   // answers come at once (a pseudo-terminal): no judging by time
  // From here on runs of 1 to kPacedAnswers - 1 answers in a row: paced ones
  // while the kind is unknown, answers at once while it is unknown, and
  // answers at once while the line is suspect.
  kTimingCounting = 4,
  kTimingCountingAtOnce = kTimingCounting + kPacedAnswers - 1,
  kTimingSuspectAtOnce = kTimingCountingAtOnce + kPacedAnswers - 1,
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

// The moment a request starts on its way, for ReceiveAnswer.
int64_t RequestStart();

enum class AnswerTiming { kInStep, kTooSoon };

// What an answer's times show, each from what the driver can see: it may be
// held up, and notices a byte only some time after it came.
struct AnswerSeen {
  // Complete no sooner than the request and the answer could cross the line.
  bool in_time = false;
  // Its bytes came one after another at the line's pace, not all at once.
  bool paced_bytes = false;
  // Its first byte was there before the request could have crossed the line:
  // bytes that were still coming after it date it, however late the driver
  // looked.
  bool started_early = false;
  // All its bytes were waiting when the driver first looked, so when they
  // came cannot be told.
  bool all_waiting = false;
};

struct TimingStep {
  int32_t timing;  // the line's timing after the answer
  AnswerTiming verdict;
};

// The verdict on an answer, and what the line's timing becomes, given the
// timing before it.
TimingStep NextTiming(int32_t timing, const AnswerSeen& seen);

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
