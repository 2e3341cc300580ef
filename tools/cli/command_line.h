// The command line of tavro, described with CLI11, and the checks that turn
// its texts into Settings.
#pragma once

#include <CLI/CLI.hpp>

#include <chrono>
#include <string>

#include "cli/settings.h"

namespace tavro::cli {

// The texts of options that need checking after CLI11 has parsed them.
struct RawOptions {
  std::string timeout = "1";
  std::string parity;
  std::string stop_bits;
  std::string model;
  std::string sim;
  std::string sim_turnaround;
  std::string sim_while_answering;
  std::string type;
  bool swap_words = false;
  int64_t number = 1;
  int64_t baud = -1;
  int64_t data_bits = -1;
  bool json = false;
  bool csv = false;
};

void DescribeCommandLine(CLI::App& app, Settings& settings, RawOptions& raw);

// Completes `settings` from `raw`; throws Failure (usage) for a bad value.
void FinishSettings(const CLI::App& app, const RawOptions& raw, Settings& settings);

// "1", "0.5", "1s", "250ms"; a bare number is in `bare_unit_ms`. Returns
// false for anything else or a negative time.
bool ParseDuration(const std::string& text, double bare_unit_ms, double& ms);

// The PLC's reaction time the planner weighs per exchange (--turnaround of
// poll and plan); throws Failure (usage) for a bad one.
std::chrono::microseconds TurnaroundFrom(const std::string& text);

}  // namespace tavro::cli
