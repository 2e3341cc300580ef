/*
 * Writes timestamped log lines to stderr under one lock, filtered by a process-wide level, and
 * routes the driver's own log into them. The thread-local state set by SetThreadLine names the
 * line in the source and puts its port in place of /dev/fd/N paths in driver text. QuietDriverLog
 * silences the driver on its own thread while it lives.
 */
#include "gateway/log.h"

#include <tavro/host.hpp>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <mutex>
#include <string_view>

#include "gateway/payload.h"

namespace tavro::gateway {
namespace {

std::mutex g_stderr;
// A larger level is more detailed; Log drops anything above this setting. The default lets every
// level through.
std::atomic<LogLevel> g_most{LogLevel::kDetail};
thread_local std::string t_line;
thread_local std::string t_port;
thread_local bool t_quiet = false;

// The text with every /dev/fd/N in it named `port`.
std::string NamingPort(const std::string& text, const std::string& port) {
  static constexpr std::string_view kHeld = "/dev/fd/";
  std::string named;
  size_t from = 0;
  // Example: with port "/dev/ttyS0", "open /dev/fd/7 failed" becomes "open /dev/ttyS0 failed". A
  // "/dev/fd/" that is not followed by digits is kept as it is.
  for (size_t at = text.find(kHeld); at != std::string::npos; at = text.find(kHeld, from)) {
    size_t end = at + kHeld.size();
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
    named.append(text, from, at - from);
    named += end > at + kHeld.size() ? port : text.substr(at, end - at);
    from = end;
  }
  named.append(text, from);
  return named;
}

const char* LevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kError:
      return "error";
    case LogLevel::kWarning:
      return "warning";
    case LogLevel::kInfo:
      return "info";
    case LogLevel::kDetail:
      return "detail";
  }
  return "info";
}

}  // namespace

void Log(LogLevel level, const std::string& source, const std::string& text) {
  if (level > g_most.load(std::memory_order_relaxed)) return;
  const std::string line = Timestamp(WallClock::now()) + " " + LevelName(level) + " " + source + ": " + text + "\n";
  std::lock_guard lock(g_stderr);
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

void InstallDriverLog() {
  host::SetLogCallback([](const host::LogLine& line, int32_t) {
    // Every failed attempt of a transaction logs one line with "retry N".
    if (t_quiet) return;
    const std::string source = t_line.empty() ? "driver" : "line " + t_line;
    // Driver lines at KOV_LOG_OUTCOME are logged as info and all others as detail, each tagged
    // with its driver level.
    Log(line.level == KOV_LOG_OUTCOME ? LogLevel::kInfo : LogLevel::kDetail, source,
        "[" + std::to_string(line.level) + "] " + (t_port.empty() ? line.text : NamingPort(line.text, t_port)));
  });
}

void SetThreadLine(const std::string& name, const std::string& port) {
  t_line = name;
  t_port = port;
}

void SetLogLevel(LogLevel most) { g_most.store(most, std::memory_order_relaxed); }

std::optional<LogLevel> ParseLogLevel(const std::string& name) {
  for (const LogLevel level : {LogLevel::kError, LogLevel::kWarning, LogLevel::kInfo, LogLevel::kDetail}) {
    if (name == LevelName(level)) return level;
  }
  return std::nullopt;
}

// The flag is thread_local, so only driver log calls made on the constructing thread are silenced.
QuietDriverLog::QuietDriverLog() { t_quiet = true; }
QuietDriverLog::~QuietDriverLog() { t_quiet = false; }

}  // namespace tavro::gateway
