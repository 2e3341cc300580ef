// tavro poll: the operands read round after round, the single ones in the
// planner's reads, until interrupted or the rounds asked for are done; then
// the statistics.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/command_line.h"
#include "cli/exit_codes.h"
#include "cli/session.h"
#include "cli/subcommands.h"

namespace tavro::cli {
namespace {

// The options of poll as given.
struct PollArguments {
  std::vector<std::string> operands;
  std::string interval = "1000";
  int64_t rounds = -1;
  bool once = false;
  bool no_plan = false;
  std::string turnaround = "5ms";
  bool counted = false;  // -c was given
};

// The options of poll, checked.
struct PollSettings {
  std::chrono::milliseconds interval{1000};
  std::optional<uint64_t> rounds;              // none: until interrupted
  bool plan = true;                            // false (--no-plan): every operand read on its own
  std::chrono::microseconds turnaround{5000};  // the planner's cost of each exchange beyond its characters
};

PollSettings Checked(const PollArguments& arguments) {
  PollSettings poll;
  poll.turnaround = TurnaroundFrom(arguments.turnaround);
  poll.plan = !arguments.no_plan;
  double ms = 0;
  if (!ParseDuration(arguments.interval, 1, ms) || ms > 86400000) {
    throw UsageFailure("-l: the interval must be a time such as 1000, 250ms or 2s; got '" + arguments.interval + "'");
  }
  poll.interval = std::chrono::milliseconds(static_cast<int64_t>(ms));
  if (arguments.once && arguments.rounds >= 0) throw UsageFailure("-1 and -c: choose one");
  if (arguments.once) poll.rounds = 1;
  if (arguments.counted && arguments.rounds < 1) throw UsageFailure("-c: the number of rounds must be 1 or more");
  if (arguments.rounds > 0) poll.rounds = static_cast<uint64_t>(arguments.rounds);
  return poll;
}

void PrintStatistics(const Settings& settings, uint64_t rounds, const Counts& counts) {
  if (settings.quiet) return;
  const double loss =
      counts.requests == 0 ? 0.0 : 100.0 * static_cast<double>(counts.failures) / static_cast<double>(counts.requests);
  const double mean_ms =
      rounds == 0 ? 0.0 : std::chrono::duration<double, std::milli>(counts.busy).count() / static_cast<double>(rounds);
  std::FILE* out = settings.format == OutputFormat::kText ? ValuesOut(settings) : stderr;
  std::fprintf(out,
               "--- %llu rounds, %llu reads, %llu telegrams, %llu errors, %llu failed attempts, %.1f%% loss, "
               "%.1f ms mean round\n",
               static_cast<unsigned long long>(rounds), static_cast<unsigned long long>(counts.requests),
               static_cast<unsigned long long>(counts.telegrams), static_cast<unsigned long long>(counts.failures),
               static_cast<unsigned long long>(counts.failed_attempts), loss, mean_ms);
  std::fflush(out);
}

// The single operands of a poll, planned; blocks are read as they were asked for.
struct PollPlan {
  host::Plan plan;
  std::vector<std::optional<size_t>> point_of;  // per operand: its point in the plan
};

PollPlan PlanOperands(const Settings& settings, const PollSettings& poll_settings, Driver& driver,
                      const std::vector<Operand>& operands) {
  PollPlan poll;
  std::vector<host::Point> points;
  for (const auto& operand : operands) {
    if (operand.block) {
      poll.point_of.emplace_back();
      continue;
    }
    poll.point_of.emplace_back(points.size());
    points.push_back(PointOf(operand, settings.is_signed));
  }
  // The line's own instance checks the points: no instance of the planner's
  // shows in the driver's log under -v.
  auto plan = driver.line().MakePlan(points, poll_settings.turnaround, poll_settings.plan);
  if (!plan) throw Failure{kExitRefused, plan.error().message};
  poll.plan = std::move(*plan);
  return poll;
}

Outcome OutcomeOf(const Settings& settings, const Operand& operand, const host::PointValue& value) {
  Outcome outcome;
  if (value.quality != host::Quality::kGood) {
    outcome.reason = value.error.reason;
    outcome.error = FailureReason(value.error);
    Explain(settings, outcome);
    return outcome;
  }
  outcome.ok = true;
  if (operand.wide_type) {
    outcome.wide = value.value;
  } else {
    outcome.values.push_back(static_cast<int32_t>(value.value.number));
  }
  return outcome;
}

// One round: the plan's reads of the single operands, then each block; the
// outcomes are reported in the order the operands were given.
void PollRound(Session& session, const std::vector<Operand>& operands, const PollPlan& poll, uint64_t round) {
  const Settings& settings = session.settings;
  const auto started = std::chrono::steady_clock::now();
  host::Round planned;
  if (!poll.plan.points.empty()) {
    // None of the round's operands is reported before its reads are done.
    session.printer.InFlight(operands);
    host::PollOptions options;
    options.stop = &session.stop.flag();
    planned = session.driver.line().Poll(poll.plan, options);
    session.printer.InFlight({});
    AfterCommand(session.line);
    session.counts.telegrams += static_cast<uint64_t>(planned.reads);
    // Every read that succeeded took one good exchange; the rest failed.
    session.counts.failed_attempts += static_cast<uint64_t>(planned.attempts - (planned.reads - planned.failed_reads));
  }
  std::vector<const Operand*> left_out;
  for (size_t i = 0; i < operands.size(); ++i) {
    const Operand& operand = operands[i];
    Outcome outcome;
    if (poll.point_of[i]) {
      const host::PointValue& value = planned.values[*poll.point_of[i]];
      if (value.error.reason == host::Reason::kNotRead) {
        left_out.push_back(&operand);
        outcome = Interrupted();
      } else {
        outcome = OutcomeOf(settings, operand, value);
        ++session.counts.requests;
        if (!outcome.ok) {
          ++session.counts.failures;
          Report(FailureLine(operand, outcome, false));
        }
      }
    } else if (session.stop.Pending()) {
      left_out.push_back(&operand);
      outcome = Interrupted();
    } else {
      outcome = Transfer(session, std::span(operands).subspan(i));
      ++session.counts.telegrams;
    }
    session.printer.Result(operand, outcome, Verb::kRead, round);
  }
  ReportInterrupted(Verb::kRead, left_out);
  session.counts.busy += std::chrono::steady_clock::now() - started;
}

// Reads the operands round after round, one round per interval, until the
// rounds asked for are done or a stop signal comes; then the statistics.
int Poll(Session& session, const std::vector<Operand>& operands, const PollSettings& poll_settings) {
  const Settings& settings = session.settings;
  const PollPlan poll = PlanOperands(settings, poll_settings, session.driver, operands);
  uint64_t rounds = 0;
  auto next = std::chrono::steady_clock::now();
  while (!poll_settings.rounds || rounds < *poll_settings.rounds) {
    if (session.stop.Pending()) break;
    ++rounds;
    PollRound(session, operands, poll, rounds);
    if (session.stop.Pending() || (poll_settings.rounds && rounds >= *poll_settings.rounds)) break;
    next += poll_settings.interval;
    const auto now = std::chrono::steady_clock::now();
    if (next < now) next = now;
    if (session.stop.Wait(std::chrono::duration_cast<std::chrono::milliseconds>(next - now))) break;
  }
  PrintStatistics(settings, rounds, session.counts);
  return session.counts.failures == 0 ? kExitOk : kExitLineFailure;
}

int RunPoll(const Settings& settings, const PollArguments& arguments) {
  const PollSettings poll = Checked(arguments);
  ConfigureDriverLog(settings);
  Request request;
  request.operands = arguments.operands;
  request.rounds = true;
  request.header_tail = ", poll " + std::to_string(poll.interval.count()) + " ms";
  return RunRequest(settings, request, [&poll](Session& session, const std::vector<Operand>& operands) {
    return Poll(session, operands, poll);
  });
}

}  // namespace

void SetUpPoll(CLI::App& app, const Settings& settings, Command& command) {
  auto arguments = std::make_shared<PollArguments>();
  auto* poll = app.add_subcommand("poll",
                                  "read operands repeatedly until interrupted or -c rounds are done, "
                                  "e.g. tavro --sim poll -l 500 -c 10 MW0 MW1");
  poll->add_option("operand", arguments->operands, "operands to read each round")->required()->type_name("OPERAND");
  poll->add_option("-l,--interval", arguments->interval,
                   "time between rounds, ms or with ms/s, e.g. -l 250 (default 1000)")
      ->type_name("TIME");
  poll->add_option("-c,--count", arguments->rounds, "number of rounds, e.g. -c 10 (default: until Ctrl-C)")
      ->type_name("N");
  poll->add_flag("-1,--once", arguments->once, "poll one round only, e.g. -1");
  poll->add_flag("--no-plan", arguments->no_plan,
                 "read every operand on its own instead of in the planner's block reads, e.g. --no-plan");
  poll->add_option("--turnaround", arguments->turnaround,
                   "the PLC's reaction time the planner weighs per exchange, ms or with ms/s, e.g. --turnaround 10 "
                   "(default 5ms)")
      ->type_name("TIME");
  poll->callback([&settings, &command, arguments, poll] {
    arguments->counted = poll->count("--count") != 0;
    command = [&settings, arguments] { return RunPoll(settings, *arguments); };
  });
}

}  // namespace tavro::cli
