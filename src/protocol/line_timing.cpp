#include "protocol/line_timing.h"

#include "serial/serial.h"

namespace tavro::protocol {
namespace {

// The longest telegram and the request, in characters on the line.
constexpr int32_t kLongestExchange = 8 + KOV_TELEGRAM_MAX;
constexpr int32_t kAnswerStartMs = 50;
// Lines on which a request takes less than this are not judged by time.
constexpr int64_t kLeastJudgedRequestUs = 4000;

// Eighths of a character time: start bit, data bits, parity, and 1, 1.5 or 2
// stop bits.
int32_t CharacterEighths(const LineSettings& settings) {
  const int32_t data = settings.data_bits & 0xFF;
  const int32_t parity = (settings.parity & 0xFF) != 0 ? 1 : 0;
  const int32_t stop = (settings.stop_bits & 0xFF) == 0 ? 8 : (settings.stop_bits & 0xFF) == 1 ? 12 : 16;
  return (1 + data + parity) * 8 + stop;
}

}  // namespace

int64_t LineTimeMicroseconds(const LineSettings& settings, int32_t characters) {
  if (settings.baud == 0) return 0;
  return int64_t{characters} * CharacterEighths(settings) * 1000000 / (int64_t{settings.baud} * 8);
}

int32_t QuietMilliseconds(const DriverInstance& instance) {
  const int64_t line_ms = LineTimeMicroseconds(instance.config.settings, kLongestExchange) / 1000;
  int64_t quiet = line_ms + kAnswerStartMs;
  const int32_t timeout_ms = instance.port.timeout_ms;
  if (timeout_ms > 0 && quiet > timeout_ms) quiet = timeout_ms;
  return static_cast<int32_t>(quiet);
}

void AwaitQuietLine(DriverInstance& instance) { serial::AwaitQuiet(instance.port, QuietMilliseconds(instance)); }

int64_t RequestStart() { return serial::MonotonicMicroseconds(); }

namespace {

AnswerTiming JudgeAnswer(DriverInstance& instance, int64_t started_us, const FirstByte& first, int32_t sent,
                         int32_t answer) {
  const int64_t now = serial::MonotonicMicroseconds();
  const LineSettings& settings = instance.config.settings;
  int32_t& timing = instance.port.timing;
  // On a fast line the request's own line time, which is all that tells a
  // stale answer from a true one, drowns in the machine's timing: a virtual
  // UART hands over bytes with gaps of a character time at 57600 baud.
  if (LineTimeMicroseconds(settings, kRequestLength + 1) < kLeastJudgedRequestUs) {
    timing = kTimingAtOnce;
    return AnswerTiming::kInStep;
  }
  // A UART's rate may lie a little off the nominal one. The margin must stay
  // well below the request's share of the exchange: an answer that was
  // queued behind an earlier one follows it after the PLC's turnaround, and
  // differs from the true answer by little more than the request's line time.
  AnswerSeen seen;
  const int64_t least = LineTimeMicroseconds(settings, sent + answer) * 15 / 16;
  seen.in_time = least > 0 && now - started_us >= least;
  if (first.read_us >= 0 && answer > 1) {
    seen.all_waiting = first.waiting >= answer - 1;
    // The driver may have come late for the first byte and found more
    // waiting: half the pace still tells bytes that came at the line's pace
    // from an answer handed over at once.
    seen.paced_bytes = !seen.all_waiting && now - first.read_us >= LineTimeMicroseconds(settings, answer - 1) / 2;
    // The bytes waiting behind the first came at most at the line's pace, so
    // the first came at least their line time before the driver looked.
    const int64_t first_came = first.read_us - LineTimeMicroseconds(settings, first.waiting) * 15 / 16;
    seen.started_early = !seen.all_waiting && first_came - started_us < LineTimeMicroseconds(settings, sent) * 15 / 16;
  }
  const TimingStep step = NextTiming(timing, seen);
  timing = step.timing;
  return step.verdict;
}

// 1 to kPacedAnswers - 1 for a run that starts at `first`, else 0.
int32_t RunIn(int32_t timing, int32_t first) {
  return timing >= first && timing < first + kPacedAnswers - 1 ? timing - first + 1 : 0;
}

// A run of `length` answers that started at `first`, or `settled` once it is
// long enough.
int32_t Extended(int32_t first, int32_t length, int32_t settled) {
  return length >= kPacedAnswers ? settled : first + length - 1;
}

}  // namespace

TimingStep NextTiming(int32_t timing, const AnswerSeen& seen) {
  using enum AnswerTiming;
  if (timing == kTimingAtOnce) return {timing, kInStep};
  // Answers here may follow a true one at once: a repeated or late answer
  // may be on its way, and a driver held up finds it all waiting.
  if (timing == kTimingPaced) {
    if (seen.in_time && !seen.started_early && !seen.all_waiting) return {timing, kInStep};
    return {kTimingSuspect, kTooSoon};
  }
  const int32_t suspect_at_once = RunIn(timing, kTimingSuspectAtOnce);
  if (timing == kTimingSuspect || suspect_at_once > 0) {
    // Each answer here follows a line that fell quiet, so one that is in
    // time is the true one, however it was handed over; too soon yet at the
    // line's pace is one more that was on its way.
    if (seen.in_time && !seen.started_early) return {kTimingPaced, kInStep};
    if (seen.paced_bytes || seen.started_early) return {kTimingSuspect, kTooSoon};
    const int32_t at_once = suspect_at_once + 1;
    if (at_once >= kPacedAnswers) return {kTimingAtOnce, kInStep};
    return {kTimingSuspectAtOnce + at_once - 1, kTooSoon};
  }
  // The kind is unknown. Once an answer has come in its time at the line's
  // pace, one that started before its request could have crossed the line,
  // or came too soon at the line's pace, was on its way before it: the first
  // answers after an open may be repeated too. Before that such an answer
  // shows a line that hands answers over at a pace but sends requests at
  // once (QEMU's UART), which is not judged by time.
  const int32_t paced_run = RunIn(timing, kTimingCounting);
  const bool too_soon = seen.started_early || !seen.in_time;
  if (paced_run > 0 && too_soon && (seen.started_early || seen.paced_bytes)) return {timing, kTooSoon};
  if (seen.in_time && seen.paced_bytes && !seen.started_early) {
    return {Extended(kTimingCounting, paced_run + 1, kTimingPaced), kInStep};
  }
  if (too_soon) {
    return {Extended(kTimingCountingAtOnce, RunIn(timing, kTimingCountingAtOnce) + 1, kTimingAtOnce), kInStep};
  }
  // In time but handed over at once: a pseudo-terminal's answer on a busy
  // machine, or a driver that came late for a paced one.
  return {kTimingUnknown, kInStep};
}

TimedAnswer ReceiveAnswer(DriverInstance& instance, uint8_t* buffer, int32_t& n, int64_t started, int32_t sent) {
  FirstByte first;
  // Once a line is known not to keep time its answers are not judged; on any
  // other the first byte is read on its own to date the answer.
  const ReceiveResult received = instance.port.timing == kTimingAtOnce ? Receive(buffer, n, instance.port)
                                                                       : Receive(buffer, n, instance.port, first);
  if (received != ReceiveResult::kComplete) return {received, AnswerTiming::kInStep};
  return {received, JudgeAnswer(instance, started, first, sent, n + 1)};
}

}  // namespace tavro::protocol
