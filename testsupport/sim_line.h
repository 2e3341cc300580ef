// A driver instance started through the loaded module on a pseudo-terminal
// with the PLC simulator on the other side: the building block of the
// reliability tests, the soak and the many-lines benchmark.
#pragma once

#include <tavro/kov.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/simulator.h"
#include "testsupport/module_fixture.h"

namespace tavro::test {

// Makes a fresh temporary folder the process's working directory (once per
// process), so that each instance finds the initialisation file written for
// it there. Returns the folder.
const std::string& PrivateWorkingFolder();

struct LineOptions {
  sim::Model model = sim::Model::kPs32;
  int32_t number = 1;      // instance number, 0 to 99
  int32_t timeout = 20;    // read time-out in 10 ms units
  std::string link_path;   // if set, the driver opens the line by this name
  uint32_t pace_baud = 0;  // simulator pacing
  int turnaround_ms = 0;   // the simulated PLC's thinking time
  sim::WhileAnswering while_answering = sim::WhileAnswering::kAnswerAfter;
};

inline LineOptions Options(sim::Model model, int32_t number, int32_t timeout = 20, std::string link_path = {},
                           uint32_t pace_baud = 0) {
  LineOptions options;
  options.model = model;
  options.number = number;
  options.timeout = timeout;
  options.link_path = std::move(link_path);
  options.pace_baud = pace_baud;
  return options;
}

class SimLine {
 public:
  explicit SimLine(LineOptions options);
  ~SimLine();
  SimLine(const SimLine&) = delete;
  SimLine& operator=(const SimLine&) = delete;

  // Starts the simulator, writes the instance's initialisation file and runs
  // ColdStart; false with a message when any step fails.
  bool Start(std::string* error);

  sim::Simulator& plc() { return *sim_; }

  // A new simulator in place of the old one (stopped first), with the same
  // options: after a hang-up the PLC comes back on the same link path.
  bool Replug(std::string* error);
  DriverInstance* instance() { return block_.get(); }
  const std::string& port_name() const { return port_name_; }
  uint8_t model_code() const;
  int32_t number() const { return options_.number; }
  const LineOptions& options() const { return options_; }

  // One command of this instance through KovMain.
  int32_t Run(int32_t command, void* params = nullptr);

  // The descriptor the address checks give for a single data point of `kind`
  // or a block of `count`; fails the test when they refuse.
  AddressDescriptor Single(const char* text, int32_t kind);
  AddressDescriptor Block(const char* text, int32_t count);

  // Waits until the simulator has answered everything sent to it (its
  // counters stay still for a moment), at most `limit_ms`.
  void Settle(int limit_ms = 2000);

 private:
  sim::Options SimOptions() const;

  LineOptions options_;
  std::unique_ptr<sim::Simulator> sim_;
  InstanceBlock block_;
  std::string port_name_;
  bool started_ = false;
};

// The value word of a value buffer (byte offset 2, low byte first).
uint16_t ValueWord(const uint8_t* buffer);
void PutValueWord(uint8_t* buffer, uint16_t value);

// The bytes of `count` operand units at `descriptor` as the host's buffer
// holds them, read from the simulator's memory.
std::vector<uint8_t> HostBytes(sim::Simulator& plc, const AddressDescriptor& descriptor, int32_t count);

// The PLC byte address of the first byte of `descriptor`.
uint16_t StartByte(const AddressDescriptor& descriptor);

// Resident memory of the process in KiB and its open descriptors.
long ResidentKiB();
int OpenDescriptorCount();

}  // namespace tavro::test
