#include "cli/sim_link.h"

#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "cli/exit_codes.h"

namespace tavro::cli {
namespace {

std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> items;
  size_t start = 0;
  while (start <= text.size()) {
    const auto comma = text.find(',', start);
    items.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return items;
}

bool ParseCount(const std::string& text, int& value) {
  int base = 10;
  std::string_view digits = text;
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    base = 16;
    digits.remove_prefix(2);
  }
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  return error == std::errc() && end == digits.data() + digits.size() && value >= 0;
}

struct FaultName {
  const char* name;
  sim::FaultKind kind;
  double sim::FaultRates::*rate;
  bool listed = true;  // false for the short aliases
};

// The names tavro-sim uses for its --faults, with the kinds behind them; the
// ones that only a script can ask for have no rate. "drop" and "badlrc" are
// short names for no-reply and bad-lrc.
constexpr FaultName kFaultNames[] = {
    {"ok", sim::FaultKind::kNone, nullptr},
    {"no-reply", sim::FaultKind::kNoReply, &sim::FaultRates::no_reply},
    {"truncate", sim::FaultKind::kTruncate, &sim::FaultRates::truncate},
    {"bad-lrc", sim::FaultKind::kBadLrc, &sim::FaultRates::bad_lrc},
    {"bad-length", sim::FaultKind::kBadLength, &sim::FaultRates::bad_length},
    {"garbage", sim::FaultKind::kGarbage, &sim::FaultRates::garbage},
    {"twice", sim::FaultKind::kDouble, &sim::FaultRates::twice},
    {"delay", sim::FaultKind::kDelay, &sim::FaultRates::delay},
    {"nack", sim::FaultKind::kNackPermission, &sim::FaultRates::nack},
    {"nack-confirm", sim::FaultKind::kNackConfirm, nullptr},
    {"corrupt", sim::FaultKind::kCorruptByte, &sim::FaultRates::corrupt},
    {"late", sim::FaultKind::kLate, nullptr},
    {"drop", sim::FaultKind::kNoReply, &sim::FaultRates::no_reply, false},
    {"badlrc", sim::FaultKind::kBadLrc, &sim::FaultRates::bad_lrc, false},
};

const FaultName* FindFault(const std::string& name) {
  for (const auto& fault : kFaultNames) {
    if (name == fault.name) return &fault;
  }
  return nullptr;
}

std::string FaultNameList(bool rates_only) {
  std::string list;
  for (const auto& fault : kFaultNames) {
    if (!fault.listed || (rates_only && fault.rate == nullptr)) continue;
    list += (list.empty() ? "" : ", ") + std::string(fault.name);
  }
  return list;
}

}  // namespace

sim::FaultRates ParseFaultRates(const std::string& text) {
  sim::FaultRates rates;
  for (const auto& item : SplitList(text)) {
    const auto equals = item.find('=');
    const std::string name = item.substr(0, equals);
    const std::string value = equals == std::string::npos ? "" : item.substr(equals + 1);
    char* end = nullptr;
    const double number = std::strtod(value.c_str(), &end);
    const bool numeric = !value.empty() && end == value.c_str() + value.size();
    if (name == "seed") {
      if (!numeric || number < 0 || number > 4294967295.0) throw UsageFailure("--sim-faults: bad seed '" + value + "'");
      rates.seed = static_cast<uint32_t>(number);
      continue;
    }
    const FaultName* fault = FindFault(name);
    if (fault == nullptr || fault->rate == nullptr) {
      throw UsageFailure("--sim-faults: unknown fault '" + name + "' (" + FaultNameList(true) + ", seed)");
    }
    if (!numeric || number < 0 || number > 1) {
      throw UsageFailure("--sim-faults: " + name + " needs a rate from 0 to 1, e.g. " + name + "=0.1");
    }
    rates.*(fault->rate) = number;
  }
  return rates;
}

std::vector<sim::Fault> ParseFaultScript(const std::string& text) {
  std::vector<sim::Fault> script;
  for (const auto& item : SplitList(text)) {
    const auto colon = item.find(':');
    const std::string name = item.substr(0, colon);
    const FaultName* fault = FindFault(name);
    if (fault == nullptr) {
      throw UsageFailure("--sim-script: unknown fault '" + name + "' (" + FaultNameList(false) + ")");
    }
    sim::Fault step{fault->kind, -1, 0};
    if (colon != std::string::npos && !ParseCount(item.substr(colon + 1), step.param)) {
      throw UsageFailure("--sim-script: '" + item + "' needs a number after ':', e.g. truncate:3");
    }
    script.push_back(step);
  }
  return script;
}

struct SimLink::State {
  std::unique_ptr<sim::Simulator> simulator;
  std::string image;
};

SimLink::SimLink() : state_(std::make_unique<State>()) {}

std::unique_ptr<SimLink> SimLink::Start(const Settings& settings, uint32_t baud) {
  sim::Options options;
  options.model = settings.sim_model == PlcModel::kPs306 ? sim::Model::kPs306 : sim::Model::kPs32;
  if (!settings.sim_faults.empty()) options.rates = ParseFaultRates(settings.sim_faults);
  if (settings.sim_pace) options.pace_baud = baud;
  const auto script = settings.sim_script.empty() ? std::vector<sim::Fault>{} : ParseFaultScript(settings.sim_script);

  std::unique_ptr<SimLink> link(new SimLink);
  link->state_->simulator = std::make_unique<sim::Simulator>(options);
  std::string error;
  link->state_->image = settings.sim_image;
  if (!settings.sim_image.empty() && access(settings.sim_image.c_str(), F_OK) == 0 &&
      !link->state_->simulator->LoadImage(settings.sim_image, &error)) {
    throw Failure{kExitCannotRun, "--sim-image " + settings.sim_image + ": " + error};
  }
  for (const auto& assignment : settings.sim_set) {
    if (!link->state_->simulator->SetOperand(assignment, &error)) {
      throw UsageFailure("--sim-set " + assignment + ": " + error);
    }
  }
  if (!script.empty()) link->state_->simulator->Script(script);
  if (!link->state_->simulator->Start(&error)) throw Failure{kExitCannotRun, "cannot start the simulator: " + error};
  return link;
}

SimLink::~SimLink() {
  if (!state_->simulator) return;
  state_->simulator->Stop();
  std::string error;
  if (!state_->image.empty() && !state_->simulator->SaveImage(state_->image, &error)) {
    std::fprintf(stderr, "tavro: --sim-image %s: %s\n", state_->image.c_str(), error.c_str());
  }
}

std::string SimLink::port_path() const { return state_->simulator->port_path(); }

void SimLink::ForgetTranscript() {
  state_->simulator->ClearTranscript();
}

}  // namespace tavro::cli
