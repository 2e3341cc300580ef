// PALVEX.DLL form: the logging service lives in palvex.dll beside this
// program, which is loaded first, so that the driver's import of err from
// PALVEX.DLL binds to the module already in the process.
#include <windows.h>

#include <cstdio>

#include "host_module.h"

bool StartHostLog(const tavro::host::LogOptions& options) {
  const std::string path = BesideThisProgram("palvex.dll");
  const HMODULE host = ::LoadLibraryA(path.c_str());
  if (host == nullptr) {
    std::fprintf(stderr, "palvex: cannot load %s (error %lu)\n", path.c_str(), ::GetLastError());
    return false;
  }
  using Configure = void(__cdecl*)(int, int);
  const auto configure =
      reinterpret_cast<Configure>(reinterpret_cast<void (*)()>(::GetProcAddress(host, "PalvexLogOptions")));
  if (configure == nullptr || ::GetProcAddress(host, "err") == nullptr) {
    std::fprintf(stderr, "palvex: %s exports no err or no PalvexLogOptions\n", path.c_str());
    return false;
  }
  // Stays loaded for the life of the program, as the driver needs it.
  configure(options.stream == nullptr ? 1 : 0, options.timestamps ? 1 : 0);
  return true;
}
