// The gateway's log: one line per event on stderr,
// "2026-12-12T14:09:43.847Z info line press1: up".
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tavro::gateway {

enum class LogLevel { kError, kWarning, kInfo, kDetail };

void Log(LogLevel level, const std::string& source, const std::string& text);

// Lines less important than `most` are left out (kDetail: none).
void SetLogLevel(LogLevel most);
// "error", "warning", "info", "detail"; nothing for another text.
std::optional<LogLevel> ParseLogLevel(const std::string& name);

// The driver's lines go to the log at their levels (32: info, 8: detail),
// under the name of the line whose thread wrote them.
void InstallDriverLog();

// Names the calling thread's line in the driver's log lines. The driver
// names a port the host library holds for it /dev/fd/N: its lines show
// `port`.
void SetThreadLine(const std::string& name, const std::string& port = "");

// While one lives, the driver's lines of the calling thread are left out:
// planning starts driver instances of its own, whose start-up lines would
// repeat the line's.
class QuietDriverLog {
 public:
  QuietDriverLog();
  ~QuietDriverLog();
  QuietDriverLog(const QuietDriverLog&) = delete;
  QuietDriverLog& operator=(const QuietDriverLog&) = delete;
};

}  // namespace tavro::gateway
