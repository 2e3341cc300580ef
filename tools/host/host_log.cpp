#include "host/host_log.h"

#include <tavro/kov.h>

#include <chrono>
#include <cstdarg>
#include <ctime>
#include <memory>
#include <mutex>

namespace tavro::host {
namespace {

std::mutex g_mutex;  // guards the options, the handler, the callback and the stream
LogOptions g_options;
LogHandler g_handler;
// Shared so that a line is delivered outside the lock while another thread
// replaces the callback.
std::shared_ptr<const LogCallback> g_callback;
thread_local LogCapture* t_capture = nullptr;
thread_local int32_t t_instance = -1;

}  // namespace

std::string LocalTimeStamp(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const std::time_t seconds = system_clock::to_time_t(when);
  const auto millis = duration_cast<milliseconds>(when.time_since_epoch()).count() % 1000;
  std::tm local{};
  std::tm utc{};
  localtime_r(&seconds, &local);
  gmtime_r(&seconds, &utc);
  // Worked out from the two broken-down times rather than strftime's %z,
  // which some C libraries (Windows') fill with the zone's name.
  int day = local.tm_yday - utc.tm_yday;
  if (local.tm_year != utc.tm_year) day = local.tm_year > utc.tm_year ? 1 : -1;
  const int offset = day * 24 * 60 + (local.tm_hour - utc.tm_hour) * 60 + (local.tm_min - utc.tm_min);
  const int magnitude = offset < 0 ? -offset : offset;
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%s.%03d%c%02d:%02d", text, static_cast<int>(millis), offset < 0 ? '-' : '+',
                magnitude / 60, magnitude % 60);
  return stamp;
}

void ConfigureLog(const LogOptions& options) {
  std::lock_guard lock(g_mutex);
  g_options = options;
}

LogOptions CurrentLogOptions() {
  std::lock_guard lock(g_mutex);
  return g_options;
}

void SetLogHandler(LogHandler handler) {
  std::lock_guard lock(g_mutex);
  g_handler = std::move(handler);
}

void SetLogCallback(LogCallback callback) {
  auto shared = callback ? std::make_shared<const LogCallback>(std::move(callback)) : nullptr;
  std::lock_guard lock(g_mutex);
  g_callback = std::move(shared);
}

ActiveInstance::ActiveInstance(int32_t number) : outer_(t_instance) { t_instance = number; }
ActiveInstance::~ActiveInstance() { t_instance = outer_; }

LogCapture::LogCapture() : outer_(t_capture) { t_capture = this; }
LogCapture::~LogCapture() { t_capture = outer_; }

std::vector<std::string> LogCapture::texts() const {
  std::vector<std::string> out;
  out.reserve(lines_.size());
  for (const auto& line : lines_) out.push_back(line.text);
  return out;
}

std::string FormatLine(const char* format, va_list args) {
  if (format == nullptr) return {};
  va_list again;
  va_copy(again, args);
  char small[256];
  const int needed = std::vsnprintf(small, sizeof small, format, args);
  std::string text;
  if (needed < 0) {
    text = format;
  } else if (static_cast<size_t>(needed) < sizeof small) {
    text.assign(small, static_cast<size_t>(needed));
  } else {
    text.resize(static_cast<size_t>(needed) + 1);
    std::vsnprintf(text.data(), text.size(), format, again);
    text.resize(static_cast<size_t>(needed));
  }
  va_end(again);
  return text;
}

void Deliver(const LogLine& line, const char* format) {
  for (LogCapture* capture = t_capture; capture != nullptr; capture = capture->outer_) {
    capture->lines_.push_back(line);
    capture->formats_.emplace_back(format != nullptr ? format : "");
  }
  std::shared_ptr<const LogCallback> callback;
  {
    std::lock_guard lock(g_mutex);
    callback = g_callback;
  }
  if (callback) (*callback)(line, t_instance);
  std::lock_guard lock(g_mutex);
  if (g_handler) g_handler(line);
  if (g_options.stream == nullptr || line.level < g_options.min_level) return;
  if (g_options.timestamps) {
    std::fprintf(g_options.stream, "%s [%d] %s\n", LocalTimeStamp(std::chrono::system_clock::now()).c_str(), line.level,
                 line.text.c_str());
  } else {
    std::fprintf(g_options.stream, "[%d] %s\n", line.level, line.text.c_str());
  }
  std::fflush(g_options.stream);
}

}  // namespace tavro::host

extern "C" void err(int32_t level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  tavro::host::LogLine line{level, tavro::host::FormatLine(format, args)};
  va_end(args);
  tavro::host::Deliver(line, format);
}
