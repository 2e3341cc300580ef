// The host's logging service: the `err` that the module calls. Each line is
// formatted and handed to the program's callback, to the captures of its
// thread and, for the tools, stamped with the time and its level and written
// to the stream they chose.
#pragma once

#include <tavro/host.hpp>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace tavro::host {

// A handler that sees every line formatted on any thread (before filtering).
using LogHandler = std::function<void(const LogLine&)>;
void SetLogHandler(LogHandler handler);

// Names the instance whose command runs on this thread while it lives, for
// the log callback.
class ActiveInstance {
 public:
  explicit ActiveInstance(int32_t number);
  ~ActiveInstance();
  ActiveInstance(const ActiveInstance&) = delete;
  ActiveInstance& operator=(const ActiveInstance&) = delete;

 private:
  int32_t outer_;
};

// Formats one line the way `err` does (printf notation); exposed for tests.
std::string FormatLine(const char* format, va_list args);

}  // namespace tavro::host
