#include "cli/run.h"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>

#include <nlohmann/json.hpp>

#include "capture/capture_file.h"
#include "capture/recorder.h"
#include "cli/driver.h"
#include "cli/exit_codes.h"
#include "cli/operand.h"
#include "cli/output.h"
#include "cli/port_check.h"
#include "cli/relay.h"
#include "cli/sim_link.h"
#include "cli/stop_signals.h"
#include "cli/trace.h"
#include "host/host_log.h"

namespace tavro::cli {
namespace {

struct Counts {
  uint64_t requests = 0;
  uint64_t failures = 0;
  uint64_t telegrams = 0;                      // read exchanges of poll rounds
  std::chrono::steady_clock::duration busy{};  // time spent in poll rounds
};

// Counts the driver's lines that name a retry while it lives: each failed
// attempt names one, the last too ("retry 6"), so these are failed attempts,
// not retries.
class FailedAttemptCounter {
 public:
  FailedAttemptCounter() {
    host::SetLogHandler([this](const host::LogLine& line) {
      if (line.text.find("retry") != std::string::npos) count_.fetch_add(1);
    });
  }
  ~FailedAttemptCounter() { host::SetLogHandler(nullptr); }
  FailedAttemptCounter(const FailedAttemptCounter&) = delete;
  FailedAttemptCounter& operator=(const FailedAttemptCounter&) = delete;

  uint64_t count() const { return count_.load(); }

 private:
  std::atomic<uint64_t> count_{0};
};

// Everything the line needs, held for the length of the command and released
// in reverse order: driver ended first, then relay (whose last telegram goes
// to the trace and the capture) or simulator.
struct Line {
  std::unique_ptr<SimLink> sim;
  std::unique_ptr<TelegramTrace> trace;
  std::unique_ptr<capture::CaptureFile> capture;
  std::unique_ptr<capture::TelegramRecorder> recorder;
  std::unique_ptr<PortRelay> relay;
  std::string path;  // the port the driver opens
};

void ConfigureDriverLog(const Settings& settings) {
  host::LogOptions options;
  options.stream = settings.verbosity > 0 ? stderr : nullptr;
  options.min_level = settings.verbosity >= 2 ? KOV_LOG_DETAIL : KOV_LOG_OUTCOME;
  host::ConfigureLog(options);
}

LineSettings ChosenLine(const Settings& settings, const DriverInfo& info) {
  LineSettings line = info.default_settings;
  if (settings.baud) line.baud = *settings.baud;
  if (settings.data_bits) line.data_bits = *settings.data_bits;
  if (settings.stop_bits) line.stop_bits = *settings.stop_bits;
  if (settings.parity) line.parity = *settings.parity;
  return line;
}

std::vector<Operand> ParseOperands(const Settings& settings) {
  const Wide wide{settings.wide_type, settings.word_order};
  std::vector<Operand> operands;
  for (const auto& argument : settings.operands) {
    operands.push_back(settings.action == Action::kWrite ? ParseWriteOperand(argument, wide)
                                                         : ParseReadOperand(argument, wide));
  }
  return operands;
}

using host::kAttempts;

// A failure as the user reads it: for a PLC that never answered, how long the
// tool waited and what to check; otherwise the driver's own line.
void Explain(const Settings& settings, Outcome& outcome) {
  if (outcome.ok || outcome.reason != host::Reason::kNoReply) return;
  outcome.error = "no reply after " + std::to_string(kAttempts) + " attempts of " + Seconds(settings.timeout_units);
  const std::string others = settings.sim_model ? "" : OtherProcessesOnPort(settings.port);
  if (!others.empty()) {
    outcome.error += ": another process has the port open and may be taking the replies, " + others +
                     " (close that program or use another port)";
    return;
  }
  outcome.error += " (check port, line settings and PLC model -m)";
}

std::string FailureLine(const Operand& operand, const Outcome& outcome, bool write) {
  if (outcome.reason == host::Reason::kNoReply) return operand.label + ": " + outcome.error;
  return operand.label + ": " + (write ? "write" : "read") + " failed: " + outcome.error;
}

void Report(const std::string& message) { std::fprintf(stderr, "tavro: %s\n", message.c_str()); }

// The driver's verdict on every operand before any of them goes on the line.
int CheckAll(Driver& driver, std::vector<Operand>& operands, Printer& printer) {
  int code = kExitOk;
  for (auto& operand : operands) {
    std::string reason;
    if (driver.CheckAddress(operand, reason)) continue;
    Report(operand.label + ": " + reason);
    printer.Refusal(operand, reason);
    code = kExitRefused;
  }
  if (code != kExitOk) return code;
  // The letters decided the value ranges; the driver's descriptor must agree.
  for (const auto& operand : operands) {
    if (operand.form != FormOf(operand.text)) {
      Report(operand.label + ": not the operand form its letters name");
      return kExitUsage;
    }
  }
  return kExitOk;
}

// With --pcap - the capture has standard output to itself.
std::FILE* ValuesOut(const Settings& settings) { return settings.pcap == "-" ? stderr : stdout; }

// The capture file, made once the line is open and before anything goes on
// it. A reader at the other end of --pcap - that goes away ends the capture,
// not the session.
void OpenCapture(const Settings& settings, Line& line) {
  if (settings.pcap.empty()) return;
  if (settings.pcap == "-") signal(SIGPIPE, SIG_IGN);
  std::string error;
  line.capture = capture::CaptureFile::Create(settings.pcap, error, Report);
  if (!line.capture) throw Failure{kExitCannotRun, "--pcap: " + error};
  line.recorder = std::make_unique<capture::TelegramRecorder>(*line.capture);
}

// Puts the simulator and the relay of a trace or capture
// in place for the port the driver is to open.
void SetUpLine(const Settings& settings, const LineSettings& line_settings, Driver& driver, Line& line) {
  line.path = settings.port;
  if (settings.sim_model) {
    line.sim = SimLink::Start(settings, line_settings);
    line.path = line.sim->port_path();
  }
  // The trace and the capture relay the line, the simulator's as a real one:
  // the relay sees every byte as it passes, before the other side does, so
  // the telegrams and the driver's log lines read in the order they happened.
  if (settings.trace || !settings.pcap.empty()) {
    if (host::IsDeviceServerPort(line.path)) {
      throw UsageFailure("--trace and --pcap watch a serial device or the simulator; " + line.path +
                         " is a device server's (run tavro-sim --listen with --trace to see its telegrams)");
    }
    line.relay = PortRelay::Open(line.path, line_settings);
    if (settings.trace) line.trace = std::make_unique<TelegramTrace>(stderr);
    OpenCapture(settings, line);
    line.relay->Start([trace = line.trace.get(), recorder = line.recorder.get()](const line::Telegram& telegram) {
      if (trace) trace->Print(telegram.start_s, telegram.direction, telegram.bytes);
      if (recorder) recorder->Record(telegram);
    });
    line.path = line.relay->driver_path();
  }
  if (line.trace) driver.OnCommand([trace = line.trace.get()] { trace->BeginCommand(); });
}

// What one command works with once the line is open.
struct Session {
  const Settings& settings;
  Driver& driver;
  Line& line;
  Printer& printer;
  StopSignals& stop;
  Counts counts;
};

// The trace comes from the relay; the simulator's own transcript would only grow.
void AfterCommand(Line& line) {
  if (line.sim) line.sim->ForgetTranscript();
}

// Reads or writes the first of the operands not reported yet.
Outcome Transfer(Session& session, std::span<const Operand> unreported) {
  const Settings& settings = session.settings;
  const Operand& operand = unreported.front();
  session.printer.InFlight(unreported);
  Outcome outcome = settings.action == Action::kWrite ? session.driver.Write(operand)
                                                      : session.driver.Read(operand, settings.is_signed);
  session.printer.InFlight({});
  AfterCommand(session.line);
  Explain(settings, outcome);
  ++session.counts.requests;
  if (!outcome.ok) {
    ++session.counts.failures;
    Report(FailureLine(operand, outcome, settings.action == Action::kWrite));
  }
  return outcome;
}

Verb VerbOf(const Settings& settings) { return settings.action == Action::kWrite ? Verb::kWrite : Verb::kRead; }

Outcome Interrupted() {
  Outcome outcome;
  outcome.reason = host::Reason::kNotRead;
  outcome.error = "interrupted";
  return outcome;
}

// Operands a stop left out still appear where they were asked for: as
// interrupted in JSON and CSV, as empty lines with -q; stderr names them.
void ReportInterrupted(const Settings& settings, const std::vector<const Operand*>& left_out) {
  if (left_out.empty()) return;
  std::string names;
  for (const Operand* operand : left_out) names += (names.empty() ? "" : ", ") + operand->label;
  Report("interrupted: " + names + (settings.action == Action::kWrite ? " not written" : " not read"));
}

// Reads or writes every operand once.
int OnePass(Session& session, const std::vector<Operand>& operands) {
  const Settings& settings = session.settings;
  const Verb verb = VerbOf(settings);
  for (size_t i = 0; i < operands.size(); ++i) {
    const Operand& operand = operands[i];
    if (session.stop.Pending()) {
      std::vector<const Operand*> left_out;
      for (size_t j = i; j < operands.size(); ++j) {
        session.printer.Result(operands[j], Interrupted(), verb, std::nullopt);
        left_out.push_back(&operands[j]);
      }
      ReportInterrupted(settings, left_out);
      return kExitInterrupted;
    }
    const Outcome outcome = Transfer(session, std::span(operands).subspan(i));
    const bool confirmation = verb == Verb::kWrite && settings.format == OutputFormat::kText;
    if (!(settings.quiet && confirmation)) session.printer.Result(operand, outcome, verb, std::nullopt);
  }
  return session.counts.failures == 0 ? kExitOk : kExitLineFailure;
}

void PrintStatistics(const Settings& settings, uint64_t rounds, const Counts& counts, uint64_t failed_attempts) {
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
               static_cast<unsigned long long>(failed_attempts), loss, mean_ms);
  std::fflush(out);
}

host::PlanOptions PlanOptionsFor(const Settings& settings, const LineSettings& line_settings,
                                 const std::string& module_path) {
  host::PlanOptions options;
  options.cost = host::CostModel::For(HostSettings(line_settings), settings.turnaround);
  options.merge = settings.plan;
  options.module_path = module_path;
  return options;
}

// The single operands of a poll, planned; blocks are read as they were asked for.
struct PollPlan {
  host::Plan plan;
  std::vector<std::optional<size_t>> point_of;  // per operand: its point in the plan
};

PollPlan PlanOperands(const Settings& settings, Driver& driver, const std::vector<Operand>& operands) {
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
  auto plan = driver.line().MakePlan(points, settings.turnaround, settings.plan);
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
    session.printer.Result(operand, outcome, VerbOf(settings), round);
  }
  ReportInterrupted(settings, left_out);
  session.counts.busy += std::chrono::steady_clock::now() - started;
}

// Reads the operands round after round, one round per interval, until the
// rounds asked for are done or a stop signal comes; then the statistics.
int Poll(Session& session, const std::vector<Operand>& operands, const FailedAttemptCounter& failed_attempts) {
  const Settings& settings = session.settings;
  const PollPlan poll = PlanOperands(settings, session.driver, operands);
  uint64_t rounds = 0;
  auto next = std::chrono::steady_clock::now();
  while (!settings.rounds || rounds < *settings.rounds) {
    if (session.stop.Pending()) break;
    ++rounds;
    PollRound(session, operands, poll, rounds);
    if (session.stop.Pending() || (settings.rounds && rounds >= *settings.rounds)) break;
    next += settings.interval;
    const auto now = std::chrono::steady_clock::now();
    if (next < now) next = now;
    if (session.stop.Wait(std::chrono::duration_cast<std::chrono::milliseconds>(next - now))) break;
  }
  PrintStatistics(settings, rounds, session.counts, failed_attempts.count());
  return session.counts.failures == 0 ? kExitOk : kExitLineFailure;
}

// The plan of a poll of the operands, printed; nothing is opened or sent.
int PrintPlan(const Settings& settings) {
  std::vector<host::Point> points;
  for (const auto& operand : ParseOperands(settings)) {
    if (operand.block) {
      throw UsageFailure(operand.label + ": plan takes single operands; a block is read as it is given");
    }
    points.push_back(PointOf(operand, settings.is_signed));
  }
  // The models' memory maps differ: a plan for a guessed model is another PLC's.
  if (!settings.model) {
    throw UsageFailure("no PLC model: give -m ps32, ps306 or ps316 (plan makes the reads of that model)");
  }
  Driver driver = Driver::Load(settings.module_path, settings.number);
  const LineSettings line_settings = ChosenLine(settings, driver.Info());
  const host::Model model = HostModel(*settings.model);
  auto plan = host::MakePlan(points, model, PlanOptionsFor(settings, line_settings, driver.path()));
  if (!plan) {
    const host::Error& error = plan.error();
    if (error.reason != host::Reason::kOperandRefused && error.reason != host::Reason::kTypeMismatch) {
      throw Failure{kExitCannotRun, error.message};
    }
    Report(error.log.empty()
               ? error.message
               : error.message.substr(0, error.message.find(':')) + ": refused by the driver: " + FailureReason(error));
    return kExitRefused;
  }
  std::fputs(host::FormatPlan(*plan).c_str(), stdout);
  return kExitOk;
}

int Info(const Settings& settings) {
  Driver driver = Driver::Load(settings.module_path, settings.number);
  PrintInfo(settings, driver.Info(), driver.path(), stdout);
  return kExitOk;
}

// "/dev/ttyUSB0", or the simulator's port.
std::string PortShown(const Settings& settings, const Line& line) {
  if (settings.sim_model) return "the simulator's port " + (line.sim ? line.sim->port_path() : line.path);
  return settings.port;
}

// -v: one line with what is in use, before anything goes on the line.
void PrintHeader(const Settings& settings, const LineSettings& line_settings, const Line& line) {
  if (settings.verbosity < 1) return;
  std::string model = settings.model_name;
  if (!settings.init_file.empty()) model = "the PLC model of " + settings.init_file;
  if (settings.action == Action::kDetect) model = "each PLC model";
  std::string header = model + " on " + PortShown(settings, line) + ", " + LineText(line_settings) + ", time-out " +
                       Seconds(settings.timeout_units) + " x " + std::to_string(kAttempts) + " attempts";
  if (settings.action == Action::kPoll) header += ", poll " + std::to_string(settings.interval.count()) + " ms";
  std::fprintf(stderr, "tavro: %s\n", header.c_str());
  std::fflush(stderr);
}

nlohmann::ordered_json DeviceServerJson(const host::DeviceServer& server) {
  nlohmann::ordered_json json;
  json["address"] = server.address;
  json["protocol"] = server.rfc2217 ? "rfc2217" : "tcp";
  json["confirmed"] =
      server.confirmed.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(server.confirmed);
  json["signature"] =
      server.signature.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(server.signature);
  return json;
}

// -v: the device server behind the port, once connected.
void PrintDeviceServer(const Settings& settings, Driver& driver) {
  if (settings.verbosity < 1) return;
  if (const auto server = driver.line().device_server()) {
    std::fprintf(stderr, "tavro: device server %s\n", host::DeviceServerText(*server).c_str());
    std::fflush(stderr);
  }
}

// The port could not be opened: what the host library says of anything
// else, and for the port itself the cause the device shows.
Failure OpenFailure(const Settings& settings, const Line& line, const LineSettings& line_settings,
                    const host::Error& error) {
  if (error.reason != host::Reason::kPortUnavailable) return Failure{kExitCannotRun, error.message};
  // The library knows why a device server could not be had; there is no device here to look at.
  if (host::IsDeviceServerPort(line.path)) return Failure{kExitLineFailure, error.message};
  return Failure{kExitLineFailure,
                 "cannot open port " + PortShown(settings, line) + ": " + PortProblem(line.path, line_settings)};
}

struct Probe {
  line::PlcModel model;
  const char* name;  // as -m takes it
};

constexpr Probe kProbes[] = {{line::PlcModel::kPs32, "ps32"}, {line::PlcModel::kPs306, "ps306"}};

// The word every model has: what detect reads.
constexpr char kProbeOperand[] = "MW0";

// Opens the line with each model's code in turn and reads one word; the
// models that answer are the ones on the line.
int Detect(const Settings& settings, const LineSettings& line_settings, Driver& driver, Line& line, StopSignals& stop) {
  std::FILE* out = ValuesOut(settings);
  const bool json = settings.format == OutputFormat::kJson;
  nlohmann::ordered_json document;
  const std::string port = PortShown(settings, line);
  const std::string line_text = LineText(line_settings) + ", time-out " + Seconds(settings.timeout_units) + " x " +
                                std::to_string(kAttempts) + " attempts";
  document["port"] = port;
  document["line"] = line_text;
  document["device_server"] = nullptr;  // filled in once the port is open
  document["models"] = nlohmann::ordered_json::array();
  std::vector<const Probe*> answered;
  for (const Probe& probe : kProbes) {
    if (stop.Pending()) return kExitInterrupted;
    const char* shown = line::PlcModelName(probe.model);
    const int plc_code = host::RowOf(probe.model).plc_code;
    if (const host::Status opened =
            driver.Open(line.path, settings.timeout_units, line_settings, HostModel(probe.model));
        !opened) {
      throw OpenFailure(settings, line, line_settings, opened.error());
    }
    const auto server = driver.line().device_server();
    if (&probe == &kProbes[0]) {
      if (!json) std::fprintf(out, "line: %s, %s\n", port.c_str(), line_text.c_str());
      if (!json && server) std::fprintf(out, "device server: %s\n", host::DeviceServerText(*server).c_str());
      document["device_server"] = server ? DeviceServerJson(*server) : nlohmann::ordered_json(nullptr);
    }
    if (settings.verbosity > 0) std::fprintf(stderr, "tavro: asking with the code of a %s\n", shown);
    const auto value = driver.line().Read(kProbeOperand);
    AfterCommand(line);
    char code[8];
    std::snprintf(code, sizeof code, "%02X", plc_code);
    std::string verdict;
    if (value) {
      answered.push_back(&probe);
      verdict = "answers (" + std::string(kProbeOperand) + " = " + std::to_string(*value) + ")";
    } else if (value.error().reason == host::Reason::kNoReply) {
      verdict = "no reply";
    } else {
      verdict = "no proper answer (" + FailureReason(value.error()) + ")";
    }
    nlohmann::ordered_json entry;
    entry["model"] = probe.name;
    entry["code"] = plc_code;
    entry["answers"] = value.ok();
    entry["value"] = value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
    entry["error"] = value ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(verdict);
    document["models"].push_back(entry);
    if (!json) std::fprintf(out, "%-12s (code %s): %s\n", shown, code, verdict.c_str());
    std::fflush(out);
  }
  std::string conclusion;
  int code = kExitOk;
  if (answered.size() == 1) {
    conclusion = std::string("the PLC is a ") + line::PlcModelName(answered.front()->model) + ": use -m " +
                 answered.front()->name;
    document["model"] = answered.front()->name;
  } else if (answered.empty()) {
    conclusion = "no PLC answered: check the port, the cable, that the PLC is on, and the line settings (-b -d -s -P)";
    document["model"] = nullptr;
    code = kExitLineFailure;
  } else {
    conclusion = "more than one model's code is answered: more than one PLC on the line?";
    document["model"] = nullptr;
    code = kExitLineFailure;
  }
  if (json) {
    document["ok"] = code == kExitOk;
    document["error"] = code == kExitOk ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(conclusion);
    std::fprintf(out, "%s\n", document.dump(2).c_str());
  } else {
    std::fprintf(out, "%s\n", conclusion.c_str());
  }
  return code;
}

int Talk(const Settings& settings, StopSignals& stop, Printer& printer) {
  std::vector<Operand> operands = ParseOperands(settings);
  if (settings.port.empty() && !settings.sim_model) {
    throw UsageFailure("no port: give -p DEV (e.g. -p /dev/ttyS0), or --sim for the simulator");
  }
  if (settings.action != Action::kDetect && !settings.sim_model && !settings.model && settings.init_file.empty()) {
    throw UsageFailure("no PLC model: give -m ps32, ps306 or ps316 (tavro -p " + settings.port +
                       " detect finds it), or --init FILE");
  }

  Driver driver = Driver::Load(settings.module_path, settings.number);
  const LineSettings line_settings = ChosenLine(settings, driver.Info());
  Line line;
  SetUpLine(settings, line_settings, driver, line);
  PrintHeader(settings, line_settings, line);

  struct EndOnExit {
    Driver& driver;
    ~EndOnExit() { driver.End(); }
  } end_on_exit{driver};

  if (settings.action == Action::kDetect) return Detect(settings, line_settings, driver, line, stop);

  const host::Status opened =
      settings.init_file.empty()
          ? driver.Open(line.path, settings.timeout_units, line_settings, HostModel(*settings.model))
          : driver.OpenWithInitFile(line.path, settings.timeout_units, line_settings, settings.init_file);
  if (!opened) throw OpenFailure(settings, line, line_settings, opened.error());
  PrintDeviceServer(settings, driver);

  printer.Begin();
  struct CloseOnExit {
    Printer& printer;
    ~CloseOnExit() { printer.End(); }
  } close_on_exit{printer};

  try {
    if (const int refused = CheckAll(driver, operands, printer); refused != kExitOk) return refused;
    Session session{settings, driver, line, printer, stop, {}};
    const FailedAttemptCounter failed_attempts;
    return settings.action == Action::kPoll ? Poll(session, operands, failed_attempts) : OnePass(session, operands);
  } catch (Failure& failure) {
    printer.Fail(failure);
    failure.in_document = settings.format == OutputFormat::kJson;
    throw;
  }
}

}  // namespace

int Run(const Settings& settings) {
  ConfigureDriverLog(settings);
  if (settings.action == Action::kInfo) return Info(settings);
  if (settings.action == Action::kPlan) return PrintPlan(settings);

  StopSignals stop;
  Printer printer(settings, ValuesOut(settings));
  const char* request = settings.action == Action::kWrite ? "write" : "read";
  stop.OnFirst([request] {
    std::fprintf(stderr, "tavro: stopping after this %s; Ctrl-C again to abort\n", request);
    std::fflush(stderr);
  });
  stop.OnSecond([&printer] { printer.Abort(); });
  return Talk(settings, stop, printer);
}

}  // namespace tavro::cli
