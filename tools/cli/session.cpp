/*
 * Puts a command's line in place and reads or writes each operand over it. RunRequest parses the
 * operands, insists on a port and a model, and builds a Connection, which loads the driver, picks
 * the line settings and inserts the simulator and relay. It then opens the driver, lets CheckAll
 * vet every operand, and only then hands a Session to the caller's body. OnePass and Transfer do
 * the per-operand work and share the Session's counts and printer. A pending stop is looked at
 * between transfers, never during one.
 */
#include "cli/session.h"

#include <signal.h>

#include <cstdio>
#include <memory>
#include <optional>

#include "cli/exit_codes.h"
#include "cli/port_check.h"

namespace tavro::cli {
namespace {

using host::kAttempts;

// The capture file, made once the line is open and before anything goes on
// it. A reader at the other end of --pcap - that goes away ends the capture,
// not the session.
void OpenCapture(const Settings& settings, Line& line) {
  // Without --pcap there is no capture or recorder, so the relay callback gets a null recorder and
  // records nothing.
  if (settings.pcap.empty()) return;
  // With - the capture goes to standard output, and ignoring SIGPIPE turns a vanished reader into
  // a write error rather than ending the process.
  if (settings.pcap == "-") signal(SIGPIPE, SIG_IGN);
  std::string error;
  line.capture = capture::CaptureFile::Create(settings.pcap, error, Report);
  if (!line.capture) throw Failure{kExitCannotRun, "--pcap: " + error};
  // The recorder refers to the capture; Line declares the capture first, so the recorder is
  // destroyed before it.
  line.recorder = std::make_unique<capture::TelegramRecorder>(*line.capture);
}

// Puts the simulator and the relay of a trace or capture
// in place for the port the driver is to open.
void SetUpLine(const Settings& settings, const LineSettings& line_settings, Driver& driver, Line& line) {
  line.path = settings.port;
  // With --sim the given port is replaced by the simulator's, so a relay set up below sits between
  // the driver and the simulator.
  if (settings.sim_model) {
    line.sim = SimLink::Start(settings, line_settings);
    line.path = line.sim->port_path();
  }
  // The trace and the capture relay the line, the simulator's as a real one:
  // the relay sees every byte as it passes, before the other side does, so
  // the telegrams and the driver's log lines read in the order they happened.
  if (settings.trace || !settings.pcap.empty()) {
    // A device server's port is refused for tracing or capturing, as the message says only a
    // serial device or the simulator can be watched.
    if (host::IsDeviceServerPort(line.path)) {
      throw UsageFailure("--trace and --pcap watch a serial device or the simulator; " + line.path +
                         " is a device server's (run tavro-sim --listen with --trace to see its telegrams)");
    }
    // The relay opens the real path with the chosen settings, and the driver is then pointed at
    // the relay's own path instead.
    line.relay = PortRelay::Open(line.path, line_settings);
    if (settings.trace) line.trace = std::make_unique<TelegramTrace>(stderr);
    OpenCapture(settings, line);
    // The callback holds raw pointers to the trace and recorder, which Line declares before the
    // relay, so the relay goes first. Either pointer may be null and is then skipped.
    line.relay->Start([trace = line.trace.get(), recorder = line.recorder.get()](const line::Telegram& telegram) {
      if (trace) trace->Print(telegram.start_s, telegram.direction, telegram.bytes);
      if (recorder) recorder->Record(telegram);
    });
    line.path = line.relay->driver_path();
  }
  if (line.trace) driver.OnCommand([trace = line.trace.get()] { trace->BeginCommand(); });
}

// The driver's verdict on every operand before any of them goes on the line.
int CheckAll(Driver& driver, std::vector<Operand>& operands, Printer& printer) {
  // Every operand is checked even after a refusal, so each refused one is reported on stderr and
  // printed, not just the first.
  int code = kExitOk;
  for (auto& operand : operands) {
    std::string reason;
    if (driver.CheckAddress(operand, reason)) continue;
    Report(operand.label + ": " + reason);
    printer.Refusal(operand, reason);
    code = kExitRefused;
  }
  // Any refusal ends the check here with kExitRefused, before forms are compared.
  if (code != kExitOk) return code;
  // The letters decided the value ranges; the driver's descriptor must agree.
  for (const auto& operand : operands) {
    // The first operand whose form differs from what FormOf makes of its text returns kExitUsage.
    if (operand.form != FormOf(operand.text)) {
      Report(operand.label + ": not the operand form its letters name");
      return kExitUsage;
    }
  }
  return kExitOk;
}

// -v: the device server behind the port, once connected.
void PrintDeviceServer(const Settings& settings, Driver& driver) {
  if (settings.verbosity < 1) return;
  // Nothing is printed when the line reports no device server.
  if (const auto server = driver.line().device_server()) {
    std::fprintf(stderr, "tavro: device server %s\n", host::DeviceServerText(*server).c_str());
    std::fflush(stderr);
  }
}

// The model the driver is started for, as the -v header names it.
std::string ModelShown(const Settings& settings) {
  // An init file wins over the model name, just as RunRequest opens with OpenWithInitFile whenever
  // one is given.
  if (!settings.init_file.empty()) return "the PLC model of " + settings.init_file;
  return settings.model_name;
}

}  // namespace

Connection::Connection(const Settings& settings)
    : driver(Driver::Load(settings.module_path, settings.number)), line_settings(ChosenLine(settings, driver.Info())) {
  SetUpLine(settings, line_settings, driver, line);
}

void ConfigureDriverLog(const Settings& settings) {
  host::LogOptions options;
  // Without -v the log has no stream; -vv lowers the threshold from outcomes to detail.
  options.stream = settings.verbosity > 0 ? stderr : nullptr;
  options.min_level = settings.verbosity >= 2 ? KOV_LOG_DETAIL : KOV_LOG_OUTCOME;
  host::ConfigureLog(options);
}

LineSettings ChosenLine(const Settings& settings, const DriverInfo& info) {
  // Each line setting given on the command line overrides the driver's default; --baud alone keeps
  // the default data, stop and parity codes.
  LineSettings line = info.default_settings;
  if (settings.baud) line.baud = *settings.baud;
  if (settings.data_bits) line.data_bits = *settings.data_bits;
  if (settings.stop_bits) line.stop_bits = *settings.stop_bits;
  if (settings.parity) line.parity = *settings.parity;
  return line;
}

std::vector<Operand> ParseOperands(const Settings& settings, const std::vector<std::string>& arguments, Verb verb) {
  // Every operand is parsed with the same wide type and word order.
  const Wide wide{settings.wide_type, settings.word_order};
  std::vector<Operand> operands;
  for (const auto& argument : arguments) {
    operands.push_back(verb == Verb::kWrite ? ParseWriteOperand(argument, wide) : ParseReadOperand(argument, wide));
  }
  return operands;
}

void Explain(const Settings& settings, Outcome& outcome) {
  // Only a failure with no reply is reworded; every other outcome keeps the driver's error.
  if (outcome.ok || outcome.reason != host::Reason::kNoReply) return;
  outcome.error = "no reply after " + std::to_string(kAttempts) + " attempts of " + Seconds(settings.timeout_units);
  // With the simulator there is no shared port to look at; otherwise processes holding the port
  // are named, since they may take the replies.
  const std::string others = settings.sim_model ? "" : OtherProcessesOnPort(settings.port);
  if (!others.empty()) {
    outcome.error += ": another process has the port open and may be taking the replies, " + others +
                     " (close that program or use another port)";
    return;
  }
  outcome.error += " (check port, line settings and PLC model -m)";
}

std::string FailureLine(const Operand& operand, const Outcome& outcome, bool write) {
  // A no-reply error is already a full sentence from Explain, so it gets no "read failed" prefix.
  if (outcome.reason == host::Reason::kNoReply) return operand.label + ": " + outcome.error;
  return operand.label + ": " + (write ? "write" : "read") + " failed: " + outcome.error;
}

void Report(const std::string& message) { std::fprintf(stderr, "tavro: %s\n", message.c_str()); }

// With --pcap - standard output carries the capture, so values go to stderr.
std::FILE* ValuesOut(const Settings& settings) { return settings.pcap == "-" ? stderr : stdout; }

void AfterCommand(Line& line) {
  if (line.sim) line.sim->ForgetTranscript();
}

Outcome Transfer(Session& session, std::span<const Operand> unreported) {
  const Settings& settings = session.settings;
  const Operand& operand = unreported.front();
  const bool write = session.verb == Verb::kWrite;
  // The whole rest of the operands is shown as in flight while the driver call blocks, then
  // cleared before anything is reported.
  session.printer.InFlight(unreported);
  Outcome outcome = write ? session.driver.Write(operand) : session.driver.Read(operand, settings.is_signed);
  session.printer.InFlight({});
  AfterCommand(session.line);
  Explain(settings, outcome);
  // Every transfer counts as a request, failed or not; counts belong to the session, not to one
  // pass.
  ++session.counts.requests;
  session.counts.failed_attempts += static_cast<uint64_t>(FailedAttempts(outcome));
  if (!outcome.ok) {
    ++session.counts.failures;
    Report(FailureLine(operand, outcome, write));
  }
  return outcome;
}

Outcome Interrupted() {
  Outcome outcome;
  // An operand left out by a stop has kNotRead as its reason.
  outcome.reason = host::Reason::kNotRead;
  outcome.error = "interrupted";
  return outcome;
}

void ReportInterrupted(Verb verb, const std::vector<const Operand*>& left_out) {
  if (left_out.empty()) return;
  std::string names;
  // Labels D1 and D2 of a read give "interrupted: D1, D2 not read".
  for (const Operand* operand : left_out) names += (names.empty() ? "" : ", ") + operand->label;
  Report("interrupted: " + names + (verb == Verb::kWrite ? " not written" : " not read"));
}

int OnePass(Session& session, const std::vector<Operand>& operands) {
  const Settings& settings = session.settings;
  const Verb verb = session.verb;
  for (size_t i = 0; i < operands.size(); ++i) {
    const Operand& operand = operands[i];
    // A stop is seen only before a transfer starts. The current transfer finishes, then each
    // remaining operand gets an interrupted result and the pass ends with kExitInterrupted.
    if (session.stop.Pending()) {
      std::vector<const Operand*> left_out;
      for (size_t j = i; j < operands.size(); ++j) {
        session.printer.Result(operands[j], Interrupted(), verb, std::nullopt);
        left_out.push_back(&operands[j]);
      }
      ReportInterrupted(verb, left_out);
      return kExitInterrupted;
    }
    const Outcome outcome = Transfer(session, std::span(operands).subspan(i));
    // With -q a text-format write prints no confirmation; reads and writes in other formats are
    // always printed.
    const bool confirmation = verb == Verb::kWrite && settings.format == OutputFormat::kText;
    if (!(settings.quiet && confirmation)) session.printer.Result(operand, outcome, verb, std::nullopt);
  }
  // failures is the session's running total, so a failure from an earlier pass of the same session
  // still gives kExitLineFailure.
  return session.counts.failures == 0 ? kExitOk : kExitLineFailure;
}

std::string PortShown(const Settings& settings, const Line& line) {
  // Falls back to line.path when no simulator link is held.
  if (settings.sim_model) return "the simulator's port " + (line.sim ? line.sim->port_path() : line.path);
  return settings.port;
}

void PrintHeader(const Settings& settings, const Connection& connection, const std::string& model,
                 const std::string& tail) {
  if (settings.verbosity < 1) return;
  const std::string header = model + " on " + PortShown(settings, connection.line) + ", " +
                             LineText(connection.line_settings) + ", time-out " + Seconds(settings.timeout_units) +
                             " x " + std::to_string(kAttempts) + " attempts" + tail;
  std::fprintf(stderr, "tavro: %s\n", header.c_str());
  std::fflush(stderr);
}

Failure OpenFailure(const Settings& settings, const Line& line, const LineSettings& line_settings,
                    const host::Error& error) {
  // Only kPortUnavailable counts as a line failure; any other open error means the command cannot
  // run.
  if (error.reason != host::Reason::kPortUnavailable) return Failure{kExitCannotRun, error.message};
  // The library knows why a device server could not be had; there is no device here to look at.
  if (host::IsDeviceServerPort(line.path)) return Failure{kExitLineFailure, error.message};
  // PortProblem looks at the local device with the chosen settings to say why it could not be
  // opened.
  return Failure{kExitLineFailure,
                 "cannot open port " + PortShown(settings, line) + ": " + PortProblem(line.path, line_settings)};
}

void RequirePort(const Settings& settings) {
  // A --sim run needs no port.
  if (settings.port.empty() && !settings.sim_model) {
    throw UsageFailure("no port: give -p DEV (e.g. -p /dev/ttyS0), or --sim for the simulator");
  }
}

int WithStopSignals(const Settings& settings, Verb verb, bool rounds,
                    const std::function<int(StopSignals&, Printer&)>& command) {
  StopSignals stop;
  Printer printer(settings, ValuesOut(settings), verb, rounds);
  const char* request = verb == Verb::kWrite ? "write" : "read";
  // The first signal only announces the stop; the request in progress finishes and OnePass sees it
  // pending before the next one.
  stop.OnFirst([request] {
    std::fprintf(stderr, "tavro: stopping after this %s; Ctrl-C again to abort\n", request);
    std::fflush(stderr);
  });
  // A second signal aborts the output at once instead of waiting for the request.
  stop.OnSecond([&printer] { printer.Abort(); });
  return command(stop, printer);
}

int RunRequest(const Settings& settings, const Request& request,
               const std::function<int(Session&, const std::vector<Operand>&)>& body) {
  return WithStopSignals(settings, request.verb, request.rounds, [&](StopSignals& stop, Printer& printer) {
    // Operands are parsed before the port and model are checked, so a malformed operand is
    // reported even without a port.
    std::vector<Operand> operands = ParseOperands(settings, request.operands, request.verb);
    RequirePort(settings);
    // The simulator needs no -m; otherwise a model or an init file must be given.
    if (!settings.sim_model && !settings.model && settings.init_file.empty()) {
      throw UsageFailure("no PLC model: give -m ps32, ps306 or ps316 (tavro -p " + settings.port +
                         " detect finds it), or --init FILE");
    }
    // Building the Connection loads the driver and starts the simulator and relay before the
    // driver opens the port.
    Connection connection(settings);
    PrintHeader(settings, connection, ModelShown(settings), request.header_tail);
    Driver& driver = connection.driver;
    Line& line = connection.line;
    const host::Status opened =
        settings.init_file.empty()
            ? driver.Open(line.path, settings.timeout_units, connection.line_settings, *settings.model)
            : driver.OpenWithInitFile(line.path, settings.timeout_units, connection.line_settings, settings.init_file);
    if (!opened) throw OpenFailure(settings, line, connection.line_settings, opened.error());
    PrintDeviceServer(settings, driver);

    printer.Begin();
    // Once Begin has run, End runs however the body leaves, by return or by throw. An open failure
    // above leaves before Begin, so End is not called for it.
    struct CloseOnExit {
      Printer& printer;
      ~CloseOnExit() { printer.End(); }
    } close_on_exit{printer};

    try {
      // A refusal returns before any session exists, so no operand goes on the line.
      if (const int refused = CheckAll(driver, operands, printer); refused != kExitOk) return refused;
      Session session{settings, request.verb, driver, line, printer, stop, {}};
      return body(session, operands);
    } catch (Failure& failure) {
      printer.Fail(failure);
      // The printer records the failure first; the flag then notes that JSON output carries it,
      // and the failure is rethrown to the caller.
      failure.in_document = settings.format == OutputFormat::kJson;
      throw;
    }
  });
}

}  // namespace tavro::cli
