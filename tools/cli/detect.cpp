// tavro detect: the line asked with each PLC model's code in turn, to tell
// which one answers.
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/exit_codes.h"
#include "cli/session.h"
#include "cli/subcommands.h"

namespace tavro::cli {
namespace {

// The word every model has: what detect reads.
constexpr char kProbeOperand[] = "MW0";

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

// Opens the line with each model's code in turn and reads one word; the
// models that answer are the ones on the line.
int Detect(const Settings& settings, Connection& connection, StopSignals& stop) {
  Driver& driver = connection.driver;
  Line& line = connection.line;
  const LineSettings& line_settings = connection.line_settings;
  std::FILE* out = ValuesOut(settings);
  const bool json = settings.format == OutputFormat::kJson;
  nlohmann::ordered_json document;
  const std::string port = PortShown(settings, line);
  const std::string line_text = LineText(line_settings) + ", time-out " + Seconds(settings.timeout_units) + " x " +
                                std::to_string(host::kAttempts) + " attempts";
  document["port"] = port;
  document["line"] = line_text;
  document["device_server"] = nullptr;  // filled in once the port is open
  document["models"] = nlohmann::ordered_json::array();
  std::vector<const host::ModelRow*> answered;
  for (const host::ModelRow& probe : host::kModelTable) {
    if (stop.Pending()) return kExitInterrupted;
    const char* shown = probe.name.data();
    const int plc_code = probe.plc_code;
    if (const host::Status opened = driver.Open(line.path, settings.timeout_units, line_settings, probe.model);
        !opened) {
      throw OpenFailure(settings, line, line_settings, opened.error());
    }
    const auto server = driver.line().device_server();
    if (&probe == &host::kModelTable[0]) {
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
    entry["model"] = std::string(probe.probe_name);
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
    conclusion = std::string("the PLC is a ") + std::string(answered.front()->name) + ": use -m " +
                 std::string(answered.front()->probe_name);
    document["model"] = std::string(answered.front()->probe_name);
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

int RunDetect(const Settings& settings, bool model_option) {
  if (model_option || !settings.init_file.empty())
    throw UsageFailure("detect tries every model: leave out -m and --init");
  ConfigureDriverLog(settings);
  return WithStopSignals(settings, Verb::kRead, false, [&settings](StopSignals& stop, Printer&) {
    RequirePort(settings);
    Connection connection(settings);
    PrintHeader(settings, connection, "each PLC model", "");
    return Detect(settings, connection, stop);
  });
}

}  // namespace

void SetUpDetect(CLI::App& app, const Settings& settings, Command& command) {
  auto* detect = app.add_subcommand("detect",
                                    "ask the line with each PLC model's code and tell which one answers, e.g. "
                                    "tavro -p /dev/ttyS0 detect");
  detect->callback([&app, &settings, &command] {
    // -m itself: the settings' model may be the simulator's.
    const bool model_option = app.count("--model") != 0;
    command = [&settings, model_option] { return RunDetect(settings, model_option); };
  });
}

}  // namespace tavro::cli
