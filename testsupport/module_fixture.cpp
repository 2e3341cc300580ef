#include "testsupport/module_fixture.h"

#include <cstring>
#include <mutex>

namespace tavro::test {

const host::Module& LoadedModule() {
  static std::once_flag once;
  static host::Module module;
  static std::string error;
  std::call_once(once, [] {
    host::ConfigureLog({.stream = nullptr});
    module = host::Module::Load(TAVRO_MODULE_PATH, &error);
  });
  if (!module.loaded()) ADD_FAILURE() << "cannot load " << TAVRO_MODULE_PATH << ": " << error;
  return module;
}

int32_t Kov(int32_t command, DriverInstance* instance, void* params, int32_t number) {
  KovRequest request{instance, command, number, 0, params};
  const auto& module = LoadedModule();
  if (!module.loaded()) return -1;
  return module.Call(request);
}

InstanceBlock::InstanceBlock() { std::memset(bytes, 0xA5, sizeof bytes); }

}  // namespace tavro::test
