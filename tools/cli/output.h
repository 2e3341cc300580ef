// Values to stdout in one of three forms: text lines ("[MW12]: 4660"), one
// JSON document (an array of result objects), or CSV rows. Poll rounds stream
// into the same document.
#pragma once

#include <tavro/kov.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "cli/driver.h"
#include "cli/exit_codes.h"
#include "cli/operand.h"
#include "cli/settings.h"

namespace tavro::cli {

enum class Verb { kRead, kWrite };

class Printer {
 public:
  // The results of `verb`; `rounds`: each result carries its poll round.
  Printer(const Settings& settings, std::FILE* out, Verb verb, bool rounds);
  Printer(const Printer&) = delete;
  Printer& operator=(const Printer&) = delete;

  // Opens and closes the document (the JSON array, the CSV header).
  void Begin();
  void End();

  // One operand's outcome. `round` is set in poll mode.
  void Result(const Operand& operand, const Outcome& outcome, Verb verb, std::optional<uint64_t> round);
  // An operand refused before anything was sent; `reason` as
  // Driver::CheckAddress gives it ("refused by the driver: ...").
  void Refusal(const Operand& operand, const std::string& reason);
  // The failure that ends the command, as the document's last element.
  void Fail(const Failure& failure);

  // The operands not reported yet, the first of them the one whose request
  // is on the line (empty: none is), for Abort.
  void InFlight(std::span<const Operand> unreported);
  // A second interrupt: the request on the line and the operands after it
  // are reported as interrupted and the document closed, from any thread;
  // nothing is printed after it.
  void Abort();

  bool begun() const { return begun_; }

 private:
  void Json(const Operand& operand, const Outcome& outcome, std::optional<uint64_t> round);
  void Csv(const Operand& operand, const Outcome& outcome, std::optional<uint64_t> round);
  void Text(const Operand& operand, const Outcome& outcome, Verb verb, std::optional<uint64_t> round);
  std::string Value(const Operand& operand, int32_t value) const;

  void EndLocked();

  const Settings& settings_;
  std::FILE* out_;
  Verb verb_;
  bool rounds_;
  std::mutex mutex_;
  bool begun_ = false;
  bool ended_ = false;
  bool first_ = true;
  std::span<const Operand> unreported_;
};

// The JSON document of a command that failed before it printed anything.
void PrintFailureDocument(const Failure& failure, std::FILE* out);

// "1.0 s", "0.25 s": a time-out of the driver's 10 ms units.
std::string Seconds(int32_t timeout_units);

// "9600 8N2", "4800 7E1.5".
std::string LineText(const LineSettings& line);

// The description of GetKovInfo, in the chosen output form.
void PrintInfo(const Settings& settings, const DriverInfo& info, const std::string& module_path, std::FILE* out);

// "13:45:01.123": the local clock time alone, for the lines of a poll on a
// terminal.
std::string LocalClockTime(std::chrono::system_clock::time_point when);

// "MW40 float", "MW40 float, high word first": a 32-bit value's label.
std::string WideLabel(const Operand& operand);

// The banner's code page 437 text as UTF-8 (box drawing, o with diaeresis);
// the leading backspace is dropped.
std::string BannerAsUtf8(const char* banner);

}  // namespace tavro::cli
