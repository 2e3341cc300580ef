// A host whose `err` lives in a library it loads before the module. The C
// library is loaded first and exports an err(3) that prints and exits; the
// module must bind to the host's function all the same.
#include <dlfcn.h>
#include <tavro/kov.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: library_err_host LOG_LIBRARY MODULE\n");
    return 2;
  }
  if (dlopen(argv[1], RTLD_NOW | RTLD_GLOBAL) == nullptr) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 2;
  }
  void* module = dlopen(argv[2], RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 2;
  }
  auto kov_main = reinterpret_cast<KovMainFunction>(dlsym(module, "KovMain"));
  DriverInfo info{};
  KovRequest request{nullptr, KOV_GET_KOV_INFO, 1, 0, &info};
  const int32_t result = kov_main(&request);
  std::printf("host still running\n");
  return result == KOV_RESULT_OK ? 0 : 1;
}
