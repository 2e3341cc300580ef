// PALVEX.EXE form: the logging service is linked into this program, which
// exports err (palvex.def); the driver binds to the running program.
#include "host_module.h"

bool StartHostLog(const tavro::host::LogOptions& options) {
  tavro::host::ConfigureLog(options);
  return true;
}
