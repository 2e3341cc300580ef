// --sim: the simulator library running in this process on a pseudo-terminal,
// with the memory and faults the user asked for.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <tavro/kov.h>

#include "cli/settings.h"
#include "sim/simulator.h"

namespace tavro::cli {

// "badlrc=0.2,drop=0.05,seed=7". Throws Failure (usage) for an unknown name
// or a rate outside 0..1.
sim::FaultRates ParseFaultRates(const std::string& text);

// "badlrc,drop,ok,truncate:3,nack:0x15,delay:200". Throws Failure (usage).
std::vector<sim::Fault> ParseFaultScript(const std::string& text);

class SimLink {
 public:
  // Starts the simulator, paced (--sim-pace) at the rate and character frame
  // of `line`; throws Failure (usage) for a bad --sim-set or fault text,
  // Failure (cannot run) when it cannot start.
  static std::unique_ptr<SimLink> Start(const Settings& settings, const LineSettings& line);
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
