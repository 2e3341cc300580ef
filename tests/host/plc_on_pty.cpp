#include "tests/host/plc_on_pty.h"

namespace tavro::test {

sim::Model SimModel(host::Model model) { return model == host::Model::kPs32 ? sim::Model::kPs32 : sim::Model::kPs306; }

std::string ModulePath() { return TAVRO_MODULE_PATH; }

PlcOnPty::PlcOnPty(host::Model model, uint32_t pace_baud, std::string link_path)
    : model_(model), pace_baud_(pace_baud), link_path_(std::move(link_path)) {
  StartSimulator();
}

void PlcOnPty::Replug() {
  sim_.reset();
  StartSimulator();
}

void PlcOnPty::StartSimulator() {
  sim::Options options;
  options.model = SimModel(model_);
  options.pace_baud = pace_baud_;
  options.link_path = link_path_;
  sim_ = std::make_unique<sim::Simulator>(options);
  std::string error;
  if (!sim_->Start(&error)) ADD_FAILURE() << "simulator: " << error;
}

host::LineConfig PlcOnPty::Config(std::chrono::milliseconds timeout) const {
  host::LineConfig config;
  config.port = link_path_.empty() ? sim_->port_path() : link_path_;
  config.model = model_;
  config.timeout = timeout;
  config.module_path = ModulePath();
  return config;
}

void PlcOnPty::RandomImage(std::mt19937& random) {
  for (uint32_t address = 0; address <= 0xFFFF; ++address) {
    sim_->SetByte(static_cast<uint16_t>(address), static_cast<uint8_t>(random()));
  }
}

}  // namespace tavro::test
