// --sim: the simulator library running in this process on a pseudo-terminal,
// with the memory and faults the user asked for.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cli/settings.h"
#include "sim/simulator.h"

namespace tavro::cli {

class SimLink {
 public:
  // Starts the simulator; throws Failure (usage) for a bad --sim-set or fault
  // text, Failure (cannot run) when it cannot start.
  static std::unique_ptr<SimLink> Start(const Settings& settings, uint32_t baud);
  ~SimLink();

  std::string port_path() const;

  // The transcript is not used here; forgetting it keeps a long poll small.
  void ForgetTranscript();

 private:
  struct State;
  SimLink();
  std::unique_ptr<State> state_;
};

}  // namespace tavro::cli
