// What the subcommands that go on the line share: the line put in place
// (port, relay or simulator), the driver started on it, the operands checked,
// the output and the stop signals, and one read or write of each operand.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "capture/capture_file.h"
#include "capture/recorder.h"
#include "cli/driver.h"
#include "cli/operand.h"
#include "cli/output.h"
#include "cli/relay.h"
#include "cli/settings.h"
#include "cli/sim_link.h"
#include "cli/stop_signals.h"
#include "cli/trace.h"

namespace tavro::cli {

struct Counts {
  uint64_t requests = 0;
  uint64_t failures = 0;
  uint64_t telegrams = 0;                      // read exchanges of poll rounds
  uint64_t failed_attempts = 0;                // exchanges that failed, a failed command's last one too
  std::chrono::steady_clock::duration busy{};  // time spent in poll rounds
};

// Everything the line needs, held for the length of the command and released
// in reverse order: relay (whose last telegram goes to the trace and the
// capture) or simulator.
struct Line {
  std::unique_ptr<SimLink> sim;
  std::unique_ptr<TelegramTrace> trace;
  std::unique_ptr<capture::CaptureFile> capture;
  std::unique_ptr<capture::TelegramRecorder> recorder;
  std::unique_ptr<PortRelay> relay;
  std::string path;  // the port the driver opens
};

// The driver loaded and the line in place for the port it is to open; the
// driver is ended first when the command ends, then the line goes.
struct Connection {
  explicit Connection(const Settings& settings);
  ~Connection() { driver.End(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Driver driver;
  LineSettings line_settings;
  Line line;
};

// The driver's log on stderr as -v and -vv ask.
void ConfigureDriverLog(const Settings& settings);

// The driver's default line settings with those of the command line.
LineSettings ChosenLine(const Settings& settings, const DriverInfo& info);

// The operand arguments of a read (poll, plan) or a write.
std::vector<Operand> ParseOperands(const Settings& settings, const std::vector<std::string>& arguments, Verb verb);

// "tavro: ..." on stderr.
void Report(const std::string& message);

// With --pcap - the capture has standard output to itself.
std::FILE* ValuesOut(const Settings& settings);

// "/dev/ttyUSB0", or the simulator's port.
std::string PortShown(const Settings& settings, const Line& line);

// -v: one line with what is in use, before anything goes on the line:
// `model` on the port, the line settings and time-out, then `tail`.
void PrintHeader(const Settings& settings, const Connection& connection, const std::string& model,
                 const std::string& tail);

// The port could not be opened: what the host library says of anything
// else, and for the port itself the cause the device shows.
Failure OpenFailure(const Settings& settings, const Line& line, const LineSettings& line_settings,
                    const host::Error& error);

// A port or the simulator, else a usage failure.
void RequirePort(const Settings& settings);

// The trace comes from the relay; the simulator's own transcript would only grow.
void AfterCommand(Line& line);

// Runs `command` with the stop signals taken between requests and the
// printer of `verb` (`rounds`: every result carries its round) ready for a
// second signal.
int WithStopSignals(const Settings& settings, Verb verb, bool rounds,
                    const std::function<int(StopSignals&, Printer&)>& command);

// What one read, write or poll works with once the line is open.
struct Session {
  const Settings& settings;
  Verb verb;
  Driver& driver;
  Line& line;
  Printer& printer;
  StopSignals& stop;
  Counts counts;
};

// What a read, write or poll asks of the line.
struct Request {
  Verb verb = Verb::kRead;
  std::vector<std::string> operands;  // the arguments as given
  bool rounds = false;                // poll: every result carries its round
  std::string header_tail;            // -v: what the header adds, e.g. ", poll 250 ms"
};

// Opens the line for the model of -m, --sim or --init, checks every operand
// with the driver and hands the session to `body`.
int RunRequest(const Settings& settings, const Request& request,
               const std::function<int(Session&, const std::vector<Operand>&)>& body);

// Reads or writes the first of the operands not reported yet.
Outcome Transfer(Session& session, std::span<const Operand> unreported);

// A failure as the user reads it: for a PLC that never answered, how long the
// tool waited and what to check; otherwise the driver's own line.
void Explain(const Settings& settings, Outcome& outcome);

std::string FailureLine(const Operand& operand, const Outcome& outcome, bool write);

// The outcome of an operand a stop left out.
Outcome Interrupted();

// Operands a stop left out still appear where they were asked for: as
// interrupted in JSON and CSV, as empty lines with -q; stderr names them.
void ReportInterrupted(Verb verb, const std::vector<const Operand*>& left_out);

// Reads or writes every operand once.
int OnePass(Session& session, const std::vector<Operand>& operands);

}  // namespace tavro::cli
