#include <tavro/host.hpp>

#include <dlfcn.h>

#include <utility>

namespace tavro::host {

Module::~Module() {
  if (handle_ != nullptr) dlclose(handle_);
}

Module::Module(Module&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), kov_main_(std::exchange(other.kov_main_, nullptr)) {}

Module& Module::operator=(Module&& other) noexcept {
  if (this != &other) {
    if (handle_ != nullptr) dlclose(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
    kov_main_ = std::exchange(other.kov_main_, nullptr);
  }
  return *this;
}

Module Module::Load(const std::string& path, std::string* error) {
  Module module;
  // RTLD_NOW: a host that does not provide `err` is told so here, not at the
  // first log line.
  module.handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module.handle_ == nullptr) {
    if (error != nullptr) *error = dlerror();
    return module;
  }
  void* symbol = dlsym(module.handle_, "KovMain");
  if (symbol == nullptr) {
    if (error != nullptr) *error = "no KovMain in " + path;
    return module;
  }
  module.kov_main_ = reinterpret_cast<KovMainFunction>(symbol);
  return module;
}

}  // namespace tavro::host
