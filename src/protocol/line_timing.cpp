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

// `first_byte_us` is negative when it was not noted.
AnswerTiming JudgeAnswer(DriverInstance& instance, int64_t started_us, int64_t first_byte_us, int32_t sent,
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
  const int64_t least = LineTimeMicroseconds(settings, sent + answer) * 15 / 16;
  const bool in_time = least > 0 && now - started_us >= least;
  // The driver may have come late for the first byte and found more
  // waiting: half the pace still tells bytes that came at the line's pace
  // from an answer handed over at once.
  const bool paced_bytes =
      answer > 1 && first_byte_us >= 0 && now - first_byte_us >= LineTimeMicroseconds(settings, answer - 1) / 2;
  switch (timing) {
    case kTimingPaced:
      if (in_time) return AnswerTiming::kInStep;
      timing = kTimingSuspect;
      return AnswerTiming::kTooSoon;
    case kTimingSuspect:
      // Right after the line fell quiet: too soon again, yet at the line's
      // pace, is one more answer that was on its way; too soon and at once
      // shows a line that does not keep time after all.
      if (in_time) {
        timing = kTimingPaced;
      } else if (paced_bytes) {
        return AnswerTiming::kTooSoon;
      } else {
        timing = kTimingAtOnce;
      }
      return AnswerTiming::kInStep;
    case kTimingAtOnce:
      return AnswerTiming::kInStep;
    default:
      // Only an answer that came both in its time and at the line's pace, or
      // too soon and at once, tells the line's kind; the first answers after
      // an open are in step.
      if (in_time && paced_bytes) {
        const bool counting = timing >= kTimingCounting && timing < kTimingCounting + kPacedAnswers - 1;
        const int32_t seen = counting ? timing - kTimingCounting + 1 : 0;
        timing = seen + 1 >= kPacedAnswers ? kTimingPaced : kTimingCounting + seen;
      } else if (!in_time && !paced_bytes) {
        timing = kTimingAtOnce;
      } else {
        timing = kTimingUnknown;
      }
      return AnswerTiming::kInStep;
  }
}

}  // namespace

TimedAnswer ReceiveAnswer(DriverInstance& instance, uint8_t* buffer, int32_t& n, int64_t started, int32_t sent) {
  int64_t first_byte_us = -1;
  // Only while the line's kind is in doubt is the first byte read on its own.
  const bool in_doubt = instance.port.timing != kTimingPaced && instance.port.timing != kTimingAtOnce;
  const ReceiveResult received =
      in_doubt ? Receive(buffer, n, instance.port, first_byte_us) : Receive(buffer, n, instance.port);
  if (received != ReceiveResult::kComplete) return {received, AnswerTiming::kInStep};
  return {received, JudgeAnswer(instance, started, first_byte_us, sent, n + 1)};
}

}  // namespace tavro::protocol
