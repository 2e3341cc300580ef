// One driver instance, driven exactly as a SCADA host drives it: the module
// loaded with dlopen, an instance block of KOV_INSTANCE_SIZE bytes, and every
// step a KovMain call.
#pragma once

#include <tavro/kov.h>

#include <functional>
#include <string>
#include <vector>

#include "cli/operand.h"
#include "host/module_loader.h"

namespace tavro::cli {

// Where the module is looked for when --module is not given: next to the
// executable, in the library folder of the installed tree beside it, and in
// the library folder of the configured installation.
std::vector<std::string> ModuleCandidates();

// The result of one data command.
struct Outcome {
  bool ok = false;
  int32_t result = 0;           // KovMain's result
  std::string error;            // for a failure: what went wrong, from the driver's own log line
  std::vector<int32_t> values;  // read: the values as shown (bits 0/1; bytes, words per --signed)
};

class Driver {
 public:
  // Loads the module; throws Failure (cannot run) when it cannot be loaded.
  static Driver Load(const std::string& explicit_path, int32_t number);

  const std::string& path() const { return path_; }
  DriverInfo Info() const;

  // Called before every data command, so that a trace can number attempts.
  void OnCommand(std::function<void()> hook) { on_command_ = std::move(hook); }

  // ColdStart with the port opened (use_port 1); returns its result.
  int32_t ColdStart(const std::string& port_name, int32_t timeout_units, const LineSettings& settings);

  // Runs SingleAddressParser or BlockAddressParser for the operand and keeps
  // the descriptor in it. On refusal `reason` gets the driver's log line.
  int32_t CheckAddress(Operand& operand, bool is_signed, std::string& reason);

  Outcome Read(const Operand& operand, bool is_signed);
  Outcome Write(const Operand& operand);

  // EndKov, which closes the port; safe to call more than once.
  void End();

 private:
  Driver() = default;
  int32_t Call(int32_t command, void* params);
  static std::vector<uint8_t> ValueBuffer(const Operand& operand);
  Outcome Transfer(int32_t command, const Operand& operand, bool is_signed, std::vector<uint8_t>& buffer);

  host::Module module_;
  std::string path_;
  alignas(16) unsigned char block_[KOV_INSTANCE_SIZE] = {};
  int32_t number_ = 1;
  bool started_ = false;
  std::function<void()> on_command_;
};

// The data-point kind for an operand: 6 for bits, 1 for bytes and words
// read as signed values, else 0.
int32_t KindOf(const Operand& operand, bool is_signed);

}  // namespace tavro::cli
