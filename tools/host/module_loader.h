// Opens the driver module the way a host does (dlopen, then KovMain by name)
// and keeps it loaded while the object lives.
#pragma once

#include <tavro/kov.h>

#include <string>

namespace tavro::host {

class Module {
 public:
  Module() = default;
  ~Module();
  Module(Module&& other) noexcept;
  Module& operator=(Module&& other) noexcept;
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  // Loads the module at `path`. On failure returns an unloaded Module and
  // puts the loader's message in `error`.
  static Module Load(const std::string& path, std::string* error);

  bool loaded() const { return kov_main_ != nullptr; }
  int32_t Call(KovRequest& request) const { return kov_main_(&request); }
  KovMainFunction kov_main() const { return kov_main_; }

 private:
  void* handle_ = nullptr;
  KovMainFunction kov_main_ = nullptr;
};

}  // namespace tavro::host
