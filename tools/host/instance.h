// One driver instance as the library drives it: the loaded module, the
// instance block, the instance number, and every command a KovMain call
// whose log lines are collected for the caller. Lines and the planner both
// work through it.
#pragma once

#include <tavro/host.hpp>
#include <tavro/kov.h>

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "host/private_folder.h"

namespace tavro::host {

struct CallOutcome {
  int32_t result = 0;
  std::vector<LogLine> log;
};

class Instance {
 public:
  Instance() = default;
  ~Instance() = default;
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // Loads the module ("" = the default), kSetup when it cannot.
  Status Load(const std::string& module_path);
  bool loaded() const { return module_.loaded(); }
  const std::string& module_path() const { return module_path_; }

  // ColdStart for `model` with the port `port_for_driver` open, or without a
  // port when it is empty. Takes an instance number first (`wanted` or a free
  // one). kSetup when the number, the initialisation file or the model fails;
  // kPortUnavailable when the driver cannot open the port. With an
  // initialisation file of the host's (`host_file`) the model is the one the
  // driver reports.
  Status Start(int32_t wanted, Model model, const HostInitFile& host_file, const std::string& port_for_driver,
               const ::LineSettings& settings, int32_t timeout_units, const std::string& port_shown);
  // Gives the number back; the port must have been closed.
  void Forget();

  int32_t number() const { return lease_.number(); }
  Model model() const { return model_; }
  DriverInstance* block() { return reinterpret_cast<DriverInstance*>(block_); }

  CallOutcome Run(int32_t command, void* params);

  // The descriptor of a single data point of `kind`, or of a block of
  // `count` units; kOperandRefused with the driver's reason, or for a block
  // that runs past the last byte of its area (or up to the memory gap),
  // naming the area's last operand. Cached: the driver is asked once per
  // text, kind and count.
  Result<AddressDescriptor> Single(const std::string& text, int32_t kind);
  Result<AddressDescriptor> Block(const std::string& text, int32_t count);

 private:
  Result<AddressDescriptor> Check(int32_t command, const std::string& text, int32_t kind, int32_t count);
  Status WithinArea(const AddressDescriptor& descriptor, const std::string& text, int32_t count) const;

  Module module_;
  std::string module_path_;
  NumberLease lease_;
  Model model_ = Model::kPs32;
  alignas(16) unsigned char block_[KOV_INSTANCE_SIZE] = {};
  std::map<std::tuple<int32_t, std::string, int32_t, int32_t>, AddressDescriptor> descriptors_;
};

}  // namespace tavro::host
