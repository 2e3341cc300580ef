// How the driver judges answers by their time, and what it learns of the
// line from them: a run of answers as the driver sees them, the verdict on
// each, and what the line is taken for at the end.
#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>
#include <vector>

#include "protocol/line_timing.h"

namespace tavro::protocol {
namespace {

using enum AnswerTiming;

// Answers as the driver sees them.
constexpr AnswerSeen kTrue{.in_time = true, .paced_bytes = true};
// A true answer the driver came late for: all of it was waiting.
constexpr AnswerSeen kTrueLateDriver{.in_time = true, .all_waiting = true};
// A copy that started before the request, its bytes still coming.
constexpr AnswerSeen kCopy{.paced_bytes = true, .started_early = true};
// The same copy, the driver held up until its last byte was due: complete,
// as seen, no sooner than a true answer.
constexpr AnswerSeen kCopyLateEnd{.in_time = true, .paced_bytes = true, .started_early = true};
// The same copy, the driver held up until all of it was waiting.
constexpr AnswerSeen kCopyAllWaiting{.in_time = true, .all_waiting = true};
// A stale answer too soon at the line's pace (no byte dated it).
constexpr AnswerSeen kTooSoonPaced{.paced_bytes = true};
// A pseudo-terminal's answer: too soon, all at once.
constexpr AnswerSeen kAtOnce{.all_waiting = true};

struct Step {
  AnswerSeen seen;
  AnswerTiming verdict;
};

struct TimingCase {
  const char* what;
  int32_t before;
  std::vector<Step> answers;
  int32_t after;
};

void PrintTo(const TimingCase& c, std::ostream* os) { *os << c.what; }

class LineTimingJudged : public ::testing::TestWithParam<TimingCase> {};

TEST_P(LineTimingJudged, VerdictsAndTheLineLearnt) {
  const TimingCase& c = GetParam();
  int32_t timing = c.before;
  for (size_t i = 0; i < c.answers.size(); ++i) {
    const TimingStep step = NextTiming(timing, c.answers[i].seen);
    EXPECT_EQ(step.verdict, c.answers[i].verdict) << "answer " << i;
    timing = step.timing;
  }
  EXPECT_EQ(timing, c.after);
}

const TimingCase kCases[] = {
    {"learns a paced line from answers in a row",
     kTimingUnknown,
     {{kTrue, kInStep}, {kTrue, kInStep}, {kTrue, kInStep}},
     kTimingPaced},
    {"an answer the driver came late for breaks the run",
     kTimingUnknown,
     {{kTrue, kInStep}, {kTrue, kInStep}, {kTrueLateDriver, kInStep}, {kTrue, kInStep}},
     kTimingCounting},
    {"learns a line that answers at once from answers in a row",
     kTimingUnknown,
     {{kAtOnce, kInStep}, {kAtOnce, kInStep}, {kAtOnce, kInStep}},
     kTimingAtOnce},
    {"a copy among the first answers after an open is stale",
     kTimingUnknown,
     {{kTrue, kInStep}, {kCopy, kTooSoon}, {kTooSoonPaced, kTooSoon}, {kTrue, kInStep}, {kTrue, kInStep}},
     kTimingPaced},
    {"a line that sends requests at once is not judged even if answers come at a pace",
     kTimingUnknown,
     {{kCopy, kInStep}, {kTooSoonPaced, kInStep}, {kCopyLateEnd, kInStep}, {kCopy, kInStep}},
     kTimingAtOnce},
    {"a paced line takes true answers", kTimingPaced, {{kTrue, kInStep}, {kTrueLateDriver, kTooSoon}}, kTimingSuspect},
    {"a copy dated by its first byte is stale however late the driver looked",
     kTimingPaced,
     {{kCopyLateEnd, kTooSoon}},
     kTimingSuspect},
    {"a copy all waiting on a paced line is stale", kTimingPaced, {{kCopyAllWaiting, kTooSoon}}, kTimingSuspect},
    {"after the line fell quiet an answer in time is the true one",
     kTimingSuspect,
     {{kTrueLateDriver, kInStep}},
     kTimingPaced},
    {"after the line fell quiet a copy is still stale",
     kTimingSuspect,
     {{kCopy, kTooSoon}, {kTooSoonPaced, kTooSoon}, {kTrue, kInStep}},
     kTimingPaced},
    {"a paced line is given up only after answers at once in a row",
     kTimingPaced,
     {{kAtOnce, kTooSoon}, {kAtOnce, kTooSoon}, {kAtOnce, kTooSoon}, {kAtOnce, kInStep}, {kAtOnce, kInStep}},
     kTimingAtOnce},
    {"a copy between answers at once starts the run again",
     kTimingSuspect,
     {{kAtOnce, kTooSoon}, {kAtOnce, kTooSoon}, {kCopy, kTooSoon}, {kAtOnce, kTooSoon}},
     kTimingSuspectAtOnce},
    {"a line that answers at once is not judged", kTimingAtOnce, {{kCopy, kInStep}, {kAtOnce, kInStep}}, kTimingAtOnce},
};

INSTANTIATE_TEST_SUITE_P(Runs, LineTimingJudged, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<TimingCase>& param_info) {
                           std::string name;
                           bool word_start = true;
                           for (const char* p = param_info.param.what; *p != '\0'; ++p) {
                             const auto c = static_cast<unsigned char>(*p);
                             if (std::isalnum(c)) name += static_cast<char>(word_start ? std::toupper(c) : c);
                             word_start = c == ' ';
                           }
                           return name;
                         });

}  // namespace
}  // namespace tavro::protocol
