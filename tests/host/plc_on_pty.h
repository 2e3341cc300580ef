// A simulated PLC on a pseudo-terminal and the configuration of a Line that
// talks to it through the built module.
#pragma once

#include <gtest/gtest.h>
#include <tavro/host.hpp>

#include <memory>
#include <random>
#include <string>

#include "sim/simulator.h"

namespace tavro::test {

sim::Model SimModel(host::Model model);

class PlcOnPty {
 public:
  explicit PlcOnPty(host::Model model, uint32_t pace_baud = 0, std::string link_path = {});
  sim::Simulator& plc() { return *sim_; }
  // Port, model, 9600 8N2, a short time-out, the built module.
  host::LineConfig Config(std::chrono::milliseconds timeout = std::chrono::milliseconds(100)) const;
  // A new simulator in place of the old one, on the same link path: the PLC
  // coming back after a hang-up.
  void Replug();
  // Fills all 64 KiB of the PLC's memory from `random`.
  void RandomImage(std::mt19937& random);

 private:
  void StartSimulator();
  host::Model model_;
  uint32_t pace_baud_;
  std::string link_path_;
  std::unique_ptr<sim::Simulator> sim_;
};

// The module under test.
std::string ModulePath();

}  // namespace tavro::test
