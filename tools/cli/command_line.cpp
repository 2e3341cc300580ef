#include "cli/command_line.h"

#include <cctype>
#include <cmath>
#include <filesystem>

#include "cli/exit_codes.h"
#include "line/device.h"

namespace tavro::cli {
namespace {

constexpr char kDescription[] =
    "tavro: talk to a Klockner MOELLER PS32, PS306 or PS316 over a serial line through the tavro driver\n"
    "module (libtavro.so), as a SCADA host does: check operand addresses, read, write and poll them.";

constexpr char kFooter[] = R"(Operands:
  M3.4  bit 4 of marker word 3      MB3.8  high byte of marker word 3 (MB3.0 the low byte)
  MW12  marker word 12              I, Q   inputs and outputs in the same forms (IW0, Q5.9, IB0.8)
  MB0.0:16, MW100:8                 blocks of bytes or words (at most 64 bytes)
  MW12=0x1234, M3.4=1, MW12=-5      write values: decimal, 0x hex, negative where they fit
  MB0.0:4=1,2,3,4                   write a block from a comma list

Examples:
  tavro info
  tavro --sim read MW12 M3.4 MB0.0:16
  tavro -p /dev/ttyS0 detect
  tavro -p /dev/ttyS0 -m ps306 read MW12
  tavro -p /dev/ttyS0 -m ps306 --type float write MW40=21.5
  tavro -p /dev/ttyS0 -m ps32 write MW12=0x1234 M3.4=1
  tavro -p /dev/ttyUSB0 -m ps32 -b 19200 -P even -o 500ms poll -l 250 -c 20 MW0:8
  tavro -m ps306 plan MW10 MW11 M12.3 MW20 I0.0 I0.1
  tavro --sim=ps306 --sim-set MW12=0x1234 -x read MW12 MB12.0 MB12.8
  tavro --sim --sim-script bad-lrc,bad-lrc -vv read MW12

Exit codes: 0 every request succeeded, 1 the module or simulator could not be set up,
2 usage error, 3 an operand the driver refused, 4 the port cannot be opened or the PLC did not answer,
130 interrupted (Ctrl-C or SIGTERM; a second one stops at once, even inside a time-out).)";

host::Model ModelNamed(const std::string& text, const char* option) {
  if (const auto model = host::ModelNamed(text)) return *model;
  throw UsageFailure(std::string(option) + ": unknown PLC model '" + text + "' (ps32, ps306 or ps316)");
}

}  // namespace

bool ParseDuration(const std::string& text, double bare_unit_ms, double& ms) {
  std::string number = text;
  double unit = bare_unit_ms;
  if (number.size() > 2 && number.compare(number.size() - 2, 2, "ms") == 0) {
    number.resize(number.size() - 2);
    unit = 1;
  } else if (number.size() > 1 && number.back() == 's') {
    number.pop_back();
    unit = 1000;
  }
  if (number.empty() || number.find_first_not_of("0123456789.") != std::string::npos) return false;
  char* end = nullptr;
  const double value = std::strtod(number.c_str(), &end);
  if (end != number.c_str() + number.size() || !std::isfinite(value) || value < 0) return false;
  ms = value * unit;
  return true;
}

void DescribeCommandLine(CLI::App& app, Settings& settings, RawOptions& raw) {
  app.description(kDescription);
  app.footer(kFooter);
  app.fallthrough();
  app.require_subcommand(1);
  app.get_formatter()->column_width(34);

  app.add_option("-p,--port", settings.port,
                 "serial device of the PLC, or a serial device server tcp://HOST:PORT (raw) or rfc2217://HOST:PORT, "
                 "e.g. -p /dev/ttyS0 or -p rfc2217://192.168.1.50:2001")
      ->type_name("DEV");
  app.add_option("-b,--baud", raw.baud, "bit rate, e.g. -b 19200 (default: the driver's, 9600)")->type_name("BAUD");
  app.add_option("-d,--data-bits", raw.data_bits, "data bits 5-8, e.g. -d 8 (default 8)")->type_name("BITS");
  app.add_option("-s,--stop-bits", raw.stop_bits, "stop bits 1, 1.5 or 2, e.g. -s 2 (default 2)")->type_name("BITS");
  app.add_option("-P,--parity", raw.parity, "none|odd|even|mark|space, e.g. -P even (default none)")
      ->type_name("PARITY");
  app.add_option("-o,--timeout", raw.timeout,
                 "read time-out per attempt, seconds or with ms/s, e.g. -o 0.5 or -o 250ms (default 1)")
      ->type_name("TIME");
  app.add_option("-n,--instance", raw.number, "instance (KOV) number, e.g. -n 2 (default 1)")->type_name("N");
  app.add_option("-m,--model", raw.model,
                 "PLC model ps32|ps306|ps316, needed to talk to a port (tavro detect finds it), e.g. -m ps306: "
                 "the tool writes the initialisation file for it")
      ->type_name("MODEL");
  app.add_option("--init", settings.init_file,
                 "instead of -m: the driver's initialisation file naming the model for the instance, e.g. "
                 "--init TAVRO.INT (a line such as #01 = 6)")
      ->type_name("FILE");
  app.add_option("--type", raw.type,
                 "read and write word operands as 32-bit values over the word and the next one: "
                 "int32|uint32|float, e.g. --type float")
      ->type_name("TYPE");
  app.add_flag("--swap-words", raw.swap_words,
               "with --type: the first word holds the high half (default: the low half), e.g. --swap-words");
  app.add_option("--module", settings.module_path,
                 "driver module to load, e.g. --module ./libtavro.so (default: next to tavro, then the "
                 "installed one)")
      ->type_name("PATH");
  app.add_flag("-x,--hex", settings.hex, "show bytes and words in hexadecimal, e.g. -x");
  app.add_flag("--signed", settings.is_signed, "show bytes and words as signed numbers, e.g. --signed");
  app.add_flag("--json", raw.json, "print one JSON document, e.g. --json");
  app.add_flag("--csv", raw.csv, "print CSV rows, e.g. --csv");
  app.add_flag("-q,--quiet", settings.quiet,
               "print bare values, one a line: no labels, no confirmations, no poll statistics; a value that "
               "could not be read leaves its line empty, e.g. -q");
  app.add_flag("-v,--verbose", settings.verbosity,
               "show the line in use and the driver's log on stderr: -v its outcome lines (level 32), -vv every "
               "line (level 8)");
  app.add_flag("--trace", settings.trace,
               "show every telegram on stderr with time, direction, attempt and block check, e.g. --trace");
  app.add_option("--pcap", settings.pcap,
                 "write every telegram to a pcap file for Wireshark (tools/wireshark/sucoma.lua), - for stdout "
                 "(the values then go to stderr), e.g. --pcap line.pcap or --pcap - | wireshark -k -i -")
      ->type_name("FILE");
  // A flag, so that "read --sim MW12" keeps its operand: the model comes only after '='.
  app.add_flag("--sim{}", raw.sim,
               "talk to a simulated PLC on a pseudo-terminal instead of a port; the model only after '=', e.g. "
               "--sim or --sim=ps306")
      ->type_name("[=MODEL]");
  app.add_option("--sim-set", settings.sim_set, "set simulator memory first, e.g. --sim-set MW12=0x1234")
      ->type_name("OPERAND=VALUE");
  app.add_option("--sim-faults", settings.sim_faults,
                 "random simulator faults per telegram, e.g. --sim-faults bad-lrc=0.2,no-reply=0.05,seed=7")
      ->type_name("RATES");
  app.add_option("--sim-script", settings.sim_script,
                 "simulator faults for the next telegrams in order, e.g. --sim-script bad-lrc,no-reply,ok")
      ->type_name("FAULTS");
  app.add_option("--sim-image", settings.sim_image,
                 "keep the simulator's memory in FILE from run to run, e.g. --sim-image plc.img")
      ->type_name("FILE");
  app.add_flag("--sim-pace", settings.sim_pace,
               "let the simulator keep the line's time in both directions, as a real line does, e.g. --sim-pace");
  app.add_option("--sim-turnaround", raw.sim_turnaround,
                 "the simulated PLC's thinking time before each answer: milliseconds, or with ms/s, e.g. "
                 "--sim-turnaround 10 (default 0)")
      ->type_name("TIME");
  app.add_option("--sim-while-answering", raw.sim_while_answering,
                 "what the simulated PLC does with a telegram that arrives while it is still answering: answer it "
                 "afterwards or drop it, e.g. --sim-while-answering drop (default answer)")
      ->check([](const std::string& mode) {
        return mode == "answer" || mode == "drop" ? std::string() : "answer or drop, not '" + mode + "'";
      })
      ->type_name("answer|drop");

  app.set_version_flag("--version", "tavro " TAVRO_VERSION, "print the version of tavro and exit");
}

void FinishSettings(const CLI::App& app, const RawOptions& raw, Settings& settings) {
  if (raw.json && raw.csv) throw UsageFailure("--json and --csv: choose one output form");
  if (raw.json) settings.format = OutputFormat::kJson;
  if (raw.csv) settings.format = OutputFormat::kCsv;

  if (app.count("--baud") != 0) {
    if (raw.baud < 1 || raw.baud > 65535) throw UsageFailure("-b: the bit rate must be 1..65535");
    settings.baud = static_cast<uint16_t>(raw.baud);
  }
  if (app.count("--data-bits") != 0) {
    if (raw.data_bits < 5 || raw.data_bits > 8) throw UsageFailure("-d: data bits must be 5, 6, 7 or 8");
    settings.data_bits = static_cast<uint16_t>(raw.data_bits);
  }
  if (app.count("--stop-bits") != 0) {
    if (raw.stop_bits == "1")
      settings.stop_bits = 0;
    else if (raw.stop_bits == "1.5")
      settings.stop_bits = 1;
    else if (raw.stop_bits == "2")
      settings.stop_bits = 2;
    else
      throw UsageFailure("-s: stop bits must be 1, 1.5 or 2, got '" + raw.stop_bits + "'");
  }
  if (app.count("--parity") != 0) {
    const auto parity = host::ParityNamed(raw.parity);
    if (!parity) throw UsageFailure("-P: parity must be none, odd, even, mark or space");
    // The driver's parity codes 0 to 4 follow the order of line::Parity.
    settings.parity = static_cast<uint16_t>(*parity);
  }

  double ms = 0;
  if (!ParseDuration(raw.timeout, 1000, ms) || ms < 10 || ms > 600000) {
    throw UsageFailure("-o: the time-out must be 10ms..600s, e.g. 1, 0.5 or 250ms; got '" + raw.timeout + "'");
  }
  settings.timeout_units = static_cast<int32_t>(std::ceil(ms / 10 - 1e-9));

  if (raw.number < 0 || raw.number > INT32_MAX) throw UsageFailure("-n: the instance number must be 0 or more");
  settings.number = static_cast<int32_t>(raw.number);
  if (app.count("--model") != 0) {
    settings.model = ModelNamed(raw.model, "-m");
    settings.model_name = host::Upper(raw.model);
  }
  if (app.count("--sim") != 0) {
    settings.sim_model = raw.sim.empty() ? settings.model.value_or(host::Model::kPs32) : ModelNamed(raw.sim, "--sim");
    if (!raw.sim.empty()) settings.model_name = host::Upper(raw.sim);
    if (settings.model_name.empty()) settings.model_name = "PS32";
  }
  if (!settings.init_file.empty()) {
    if (settings.model || settings.sim_model) throw UsageFailure("--init names the model: leave out -m and --sim");
    settings.init_file = std::filesystem::absolute(settings.init_file).string();
  }
  if (app.count("--type") != 0) {
    const auto type = host::TypeFromName(raw.type);
    if (!type || (*type != host::Type::kInt32 && *type != host::Type::kUInt32 && *type != host::Type::kFloat)) {
      throw UsageFailure("--type: int32, uint32 or float, got '" + raw.type + "'");
    }
    settings.wide_type = *type;
  }
  if (raw.swap_words && !settings.wide_type) throw UsageFailure("--swap-words goes with --type");
  if (raw.swap_words) settings.word_order = host::WordOrder::kHighWordFirst;
  if (settings.model && settings.sim_model && *settings.model != *settings.sim_model) {
    throw UsageFailure("-m and --sim name different PLC models");
  }
  if (settings.sim_model && !settings.port.empty()) throw UsageFailure("--sim and -p: choose one");
  if (app.count("--sim-turnaround") != 0) {
    if (!ParseDuration(raw.sim_turnaround, 1, ms) || ms > 60000 || ms != std::floor(ms)) {
      throw UsageFailure(
          "--sim-turnaround: the time must be whole milliseconds up to 60 s, e.g. 10, 10ms or 0.5s; "
          "got '" +
          raw.sim_turnaround + "'");
    }
    settings.sim_turnaround_ms = static_cast<int>(ms);
  }
  settings.sim_drop_while_answering = raw.sim_while_answering == "drop";
  const bool sim_options = !settings.sim_set.empty() || !settings.sim_faults.empty() || !settings.sim_script.empty() ||
                           settings.sim_pace || !settings.sim_image.empty() || app.count("--sim-turnaround") != 0 ||
                           app.count("--sim-while-answering") != 0;
  if (sim_options && !settings.sim_model) throw UsageFailure("the --sim-... options need --sim");
  // The working folder changes under -m; the image stays where the user meant.
  if (!settings.sim_image.empty()) settings.sim_image = std::filesystem::absolute(settings.sim_image).string();
  // The simulator's model must reach the driver too, through the file.
  if (settings.sim_model) settings.model = settings.sim_model;
  if (settings.model && settings.number > kHighestEntryNumber) {
    throw UsageFailure("-n " + std::to_string(settings.number) +
                       ": the initialisation file written for -m or --sim holds instance numbers 0..99 only");
  }
}

std::chrono::microseconds TurnaroundFrom(const std::string& text) {
  double ms = 0;
  if (!ParseDuration(text, 1, ms) || ms > 10000) {
    throw UsageFailure("--turnaround: the turnaround must be a time such as 5, 5ms or 0.01s, at most 10s; got '" +
                       text + "'");
  }
  return std::chrono::microseconds(static_cast<int64_t>(std::llround(ms * 1000)));
}

}  // namespace tavro::cli
