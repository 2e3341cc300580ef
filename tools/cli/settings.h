// What the user asked for with the options every subcommand shares, as plain
// values. Filled by the command-line description and checked before anything
// is loaded or opened; each subcommand keeps its own options.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <tavro/host.hpp>

#include "line/telegram.h"

namespace tavro::cli {

enum class OutputFormat { kText, kJson, kCsv };

// The initialisation file written for -m or --sim holds instance numbers 0 to 99.
constexpr int32_t kHighestEntryNumber = 99;

struct Settings {
  // The line.
  std::string port;
  std::string module_path;
  std::optional<uint16_t> baud;
  std::optional<uint16_t> data_bits;
  std::optional<uint16_t> stop_bits;  // the driver's code: 0 one, 1 one and a half, 2 two
  std::optional<uint16_t> parity;     // 0 none, 1 odd, 2 even, 3 mark, 4 space
  int32_t timeout_units = 100;        // 10 ms units
  int32_t number = 1;                 // the instance (KOV) number
  std::optional<host::Model> model;   // -m: write the initialisation file
  std::string model_name;             // as the user named it: "PS32", "PS306", "PS316"
  std::string init_file;              // --init: the driver reads this file instead

  // 32-bit values over two consecutive words (--type, --swap-words).
  std::optional<host::Type> wide_type;
  host::WordOrder word_order = host::WordOrder::kLowWordFirst;

  // Output.
  OutputFormat format = OutputFormat::kText;
  bool quiet = false;
  bool hex = false;
  bool is_signed = false;
  int verbosity = 0;  // 1: the driver's level-32 lines, 2: level 8 too
  bool trace = false;
  std::string pcap;  // --pcap: the capture file, "-" for standard output; empty for none

  // The in-process simulator.
  std::optional<host::Model> sim_model;
  std::vector<std::string> sim_set;
  std::string sim_faults;
  std::string sim_script;
  bool sim_pace = false;
  int sim_turnaround_ms = 0;              // the simulated PLC's thinking time before each answer
  bool sim_drop_while_answering = false;  // the simulated PLC ignores telegrams while it answers
  std::string sim_image;                  // memory loaded at the start when present, saved at the end
};

}  // namespace tavro::cli
