// The host's logging service: the `err` that the module calls. Each line is
// formatted, stamped with the time and its level, and written to the stream
// the caller chose; tests can also collect the lines of their own thread.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace tavro::host {

struct LogLine {
  int32_t level;
  std::string text;
  bool operator==(const LogLine&) const = default;
};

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

// Collects the lines that `err` receives on the constructing thread while it
// lives. Captures nest; the innermost one receives the lines.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  const std::vector<LogLine>& lines() const { return lines_; }
  std::vector<std::string> texts() const;
  // The format of each line as the module passed it, before formatting.
  const std::vector<std::string>& formats() const { return formats_; }
  void clear() {
    lines_.clear();
    formats_.clear();
  }

 private:
  friend void Deliver(const LogLine& line, const char* format);
  std::vector<LogLine> lines_;
  std::vector<std::string> formats_;
  LogCapture* outer_;
};

// Formats one line the way `err` does (printf notation); exposed for tests.
std::string FormatLine(const char* format, va_list args);

}  // namespace tavro::host
