#include "cli/sim_link.h"

#include <unistd.h>

#include <cstdio>

#include "cli/exit_codes.h"
#include "cli/serial_settings.h"

namespace tavro::cli {
namespace {

sim::FaultRates FaultRatesFrom(const std::string& text) {
  sim::FaultRates rates;
  bool seed_given = false;
  std::string error;
  if (!sim::ParseFaultRates(text, rates, seed_given, error)) throw UsageFailure("--sim-faults: " + error);
  return rates;
}

std::vector<sim::Fault> FaultScriptFrom(const std::string& text) {
  std::vector<sim::Fault> script;
  std::string error;
  if (!sim::ParseFaultScript(text, script, error)) throw UsageFailure("--sim-script: " + error);
  return script;
}

}  // namespace

struct SimLink::State {
  std::unique_ptr<sim::Simulator> simulator;
  std::string image;
};

SimLink::SimLink() : state_(std::make_unique<State>()) {}

std::unique_ptr<SimLink> SimLink::Start(const Settings& settings, const LineSettings& line_settings) {
  sim::Options options;
  options.model = settings.sim_model.value_or(host::Model::kPs32);
  if (!settings.sim_faults.empty()) options.rates = FaultRatesFrom(settings.sim_faults);
  if (settings.sim_pace) {
    options.pace_baud = line_settings.baud;
    options.frame_bits = host::BitsPerCharacter(HostSettings(line_settings));
  }
  options.turnaround_ms = settings.sim_turnaround_ms;
  if (settings.sim_drop_while_answering) options.while_answering = sim::WhileAnswering::kDrop;
  const auto script = settings.sim_script.empty() ? std::vector<sim::Fault>{} : FaultScriptFrom(settings.sim_script);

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

void SimLink::ForgetTranscript() { state_->simulator->ClearTranscript(); }

}  // namespace tavro::cli
