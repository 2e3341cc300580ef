// The host's logging service: the `err` that the module calls. Each line is
// formatted, stamped with the time and its level, and written to the stream
// the caller chose; tests can also collect the lines of their own thread.
#pragma once

#include <tavro/host.hpp>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace tavro::host {

struct LogOptions {
  std::FILE* stream = stderr;  // nullptr: write nowhere
  int32_t min_level = 0;       // lines below this level are not written (still captured)
  bool timestamps = true;      // "2026-12-12 13:45:01.123 [8] TAVRO> ..."
};

// Process-wide, as `err` is a single function of the host.
void ConfigureLog(const LogOptions& options);
LogOptions CurrentLogOptions();

// A handler that sees every line formatted on any thread (before filtering).
using LogHandler = std::function<void(const LogLine&)>;
void SetLogHandler(LogHandler handler);

// Formats one line the way `err` does (printf notation); exposed for tests.
std::string FormatLine(const char* format, va_list args);

}  // namespace tavro::host
