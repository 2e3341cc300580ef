// palvex.dll: the host module in its PALVEX.DLL form. It holds the shared
// logging service, exports err (palvex_dll.def), and lets the program that
// loaded it set the options of its output.
#include <tavro/host.hpp>

extern "C" void __cdecl PalvexLogOptions(int quiet, int timestamps) {
  tavro::host::LogOptions options;
  options.stream = quiet != 0 ? nullptr : stdout;
  options.timestamps = timestamps != 0;
  tavro::host::ConfigureLog(options);
}
