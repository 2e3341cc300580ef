#include "gateway/log.h"

#include <tavro/host.hpp>

#include <cstdio>
#include <mutex>

#include "gateway/payload.h"

namespace tavro::gateway {
namespace {

std::mutex g_stderr;
thread_local std::string t_line;
thread_local DriverTally* t_tally = nullptr;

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
  const std::string line = Timestamp(WallClock::now()) + " " + LevelName(level) + " " + source + ": " + text + "\n";
  std::lock_guard lock(g_stderr);
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

void InstallDriverLog() {
  host::SetLogCallback([](const host::LogLine& line, int32_t) {
    // Every failed attempt of a transaction logs one line with "retry N".
    if (t_tally != nullptr && line.text.find(" retry ") != std::string::npos) ++t_tally->failed_attempts;
    const std::string source = t_line.empty() ? "driver" : "line " + t_line;
    Log(line.level == KOV_LOG_OUTCOME ? LogLevel::kInfo : LogLevel::kDetail, source,
        "[" + std::to_string(line.level) + "] " + line.text);
  });
}

void SetThreadLine(const std::string& name, DriverTally* tally) {
  t_line = name;
  t_tally = tally;
}

}  // namespace tavro::gateway
