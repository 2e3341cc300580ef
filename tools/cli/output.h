// Values to stdout in one of three forms: text lines ("[MW12]: 4660"), one
// JSON document (an array of result objects), or CSV rows. Poll rounds stream
// into the same document.
#pragma once

#include <tavro/kov.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "cli/driver.h"
#include "cli/operand.h"
#include "cli/settings.h"

namespace tavro::cli {

enum class Verb { kRead, kWrite };

class Printer {
 public:
  Printer(const Settings& settings, std::FILE* out);
  Printer(const Printer&) = delete;
  Printer& operator=(const Printer&) = delete;

  // Opens and closes the document (the JSON array, the CSV header).
  void Begin();
  void End();

  // One operand's outcome. `round` is set in poll mode.
  void Result(const Operand& operand, const Outcome& outcome, Verb verb, std::optional<uint64_t> round);
  // An operand the driver refused before anything was sent.
  void Refusal(const Operand& operand, const std::string& reason);

 private:
  void Json(const Operand& operand, const Outcome& outcome, std::optional<uint64_t> round);
  void Csv(const Operand& operand, const Outcome& outcome, std::optional<uint64_t> round);
  void Text(const Operand& operand, const Outcome& outcome, Verb verb, std::optional<uint64_t> round);
  std::string Value(const Operand& operand, int32_t value) const;

  const Settings& settings_;
  std::FILE* out_;
  bool first_ = true;
};

// The description of GetKovInfo, in the chosen output form.
void PrintInfo(const Settings& settings, const DriverInfo& info, const std::string& module_path, std::FILE* out);

// "2026-12-12T13:45:01.123" in local time.
std::string LocalTimeStamp(std::chrono::system_clock::time_point when);

// The banner's code page 437 text as UTF-8 (box drawing, o with diaeresis);
// the leading backspace is dropped.
std::string BannerAsUtf8(const char* banner);

}  // namespace tavro::cli
