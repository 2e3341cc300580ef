// One driver instance, started by ColdStart through the loaded module, on a
// pseudo-terminal with the PLC simulator on the other side. The instance runs
// in a private working directory that holds its initialisation file.
#pragma once

#include <string>
#include <vector>

#include "sim/simulator.h"
#include "testsupport/module_fixture.h"

namespace tavro::test {

using Bytes = std::vector<uint8_t>;

// Read time-outs in 10 ms units: one for exchanges that should succeed at
// once, a short one for rows that wait for time-outs on purpose.
inline constexpr int32_t kPatientTimeout = 100;
inline constexpr int32_t kShortTimeout = 25;

class PlcLine {
 public:
  explicit PlcLine(sim::Model model, int32_t timeout = kPatientTimeout);
  ~PlcLine();
  PlcLine(const PlcLine&) = delete;
  PlcLine& operator=(const PlcLine&) = delete;

  // False when the simulator or ColdStart failed (the test has been failed).
  bool ready() const { return ready_; }
  sim::Simulator& plc() { return sim_; }
  DriverInstance* instance() { return block_.get(); }
  const char* model_name() const;

  // The descriptor the host gets from the address checks, which must accept.
  AddressDescriptor Single(const char* text, int32_t kind);
  AddressDescriptor Block(const char* text, int32_t count);

  // Runs one data command on this instance.
  int32_t Run(int32_t command, IoRequest& io);

  // Every telegram on the line since the start, in order, as "> 0C 02 ..."
  // (to the PLC) and "< ..." (from the PLC). The simulator records a reply
  // once it has sent it, so this waits up to two seconds for `at_least`.
  std::vector<std::string> Exchange(size_t at_least = 0);

 private:
  std::string dir_;
  std::string old_dir_;
  sim::Simulator sim_;
  InstanceBlock block_;
  bool ready_ = false;
};

// "> " or "< " and the bytes in hexadecimal.
std::string ToPlc(const Bytes& bytes);
std::string FromPlc(const Bytes& bytes);

// `n` bytes counting up from `first`: data whose every byte is told apart.
Bytes Counting(int n, int first = 1);
// The bytes with each pair exchanged.
Bytes Swapped(Bytes bytes);

// The value word of a value buffer (byte offset 2, low byte first).
uint16_t ValueWord(const uint8_t* buffer);
void PutValueWord(uint8_t* buffer, uint16_t value);

}  // namespace tavro::test
