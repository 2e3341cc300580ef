// The tool's driver instance: a line of the host library (tavro::host) that
// speaks in the tool's operands and outcomes. The module is loaded with
// dlopen and every step is a KovMain call, as a SCADA host does it.
#pragma once

#include <tavro/host.hpp>
#include <tavro/kov.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/operand.h"
#include "cli/settings.h"

namespace tavro::cli {

// The result of one data command.
struct Outcome {
  bool ok = false;
  host::Reason reason = host::Reason::kNone;  // for a failure: its kind
  std::string error;                          // for a failure: what went wrong, from the driver's own log line
  std::vector<int32_t> values;                // read: the values as shown (bits 0/1; bytes, words per --signed)
  std::optional<host::Value> wide;            // a 32-bit value (--type), read or written
  int attempts = 0;                           // exchanges with the PLC, as host::Status::attempts()
};

// The exchanges of a command that failed: all of them for a failed command,
// all but the last for one that succeeded.
int FailedAttempts(const Outcome& outcome);

// The reason to show for a failed command: the driver's line that names the
// failed attempt, else its last line, else the library's message.
std::string FailureReason(const host::Error& error);

class Driver {
 public:
  // Finds the module (--module, else beside the tool, else installed) and
  // checks that it loads; throws Failure (cannot run) when it does not.
  static Driver Load(const std::string& explicit_path, int32_t number);

  const std::string& path() const { return path_; }
  DriverInfo Info() const;

  // Called before every data command, so that a trace can number attempts.
  void OnCommand(std::function<void()> hook) { line_->OnCommand(std::move(hook)); }

  // ColdStart with the port open, the library handing the driver an
  // initialisation file for `model`.
  host::Status Open(const std::string& port, int32_t timeout_units, const LineSettings& settings, host::Model model);
  // ColdStart with the driver reading `init_file` as its initialisation file;
  // throws Failure (usage) when the file is missing or names no model for the
  // instance.
  host::Status OpenWithInitFile(const std::string& port, int32_t timeout_units, const LineSettings& settings,
                                const std::string& init_file);

  // SingleAddressParser or BlockAddressParser for the operand; keeps the form
  // the driver gives it. On refusal `reason` says who refused and why:
  // "refused by the driver: " and its log line, or "refused: " and the host
  // library's reason (a block past the end of its area).
  bool CheckAddress(Operand& operand, std::string& reason);

  Outcome Read(const Operand& operand, bool is_signed);
  Outcome Write(const Operand& operand);

  host::Line& line() { return *line_; }
  host::Model model() const { return line_->model(); }

  // Closes the port and ends the module (EndKov); safe to call more than once.
  void End();

 private:
  Driver() = default;
  host::LineConfig ConfigFor(const std::string& port, int32_t timeout_units, const LineSettings& settings) const;

  std::string path_;
  int32_t number_ = 1;
  bool ended_ = false;
  host::Module module_;
  std::unique_ptr<host::Line> line_ = std::make_unique<host::Line>();
};

// The typed point that a single operand is polled as: a bit, or a byte or
// word shown signed or unsigned.
host::Point PointOf(const Operand& operand, bool is_signed);

}  // namespace tavro::cli
