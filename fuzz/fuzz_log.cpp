/*
 * Collects every line the driver logs through `err` after checking its level and its format, and
 * keeps it in one global vector that ClearLog empties and Logged exposes. Fuzzers clear the vector
 * before a driver call and read it afterwards.
 */
#include "fuzz_log.h"

#include <tavro/kov.h>

#include <cstdarg>
#include <cstring>
#include <utility>

namespace tavro::fuzz {
namespace {

// Lines are kept in the order they were logged.
std::vector<Line> g_lines;

// A format may use %d, %u and %s only, at most three of them, and never ends
// with a line end.
void CheckFormat(const char* format) {
  FUZZ_CHECK(format != nullptr, "null format");
  FUZZ_CHECK(std::strncmp(format, "TAVRO> ", 7) == 0, "format '%s'", format);
  const size_t length = std::strlen(format);
  FUZZ_CHECK(length > 0 && format[length - 1] != '\n', "format '%s' ends with a line end", format);
  int conversions = 0;
  for (const char* c = format; *c != '\0'; ++c) {
    if (*c != '%') continue;
    ++c;
    // A lone '%' at the end fails here because the terminator is not d, u or s.
    FUZZ_CHECK(*c == 'd' || *c == 'u' || *c == 's', "conversion %%%c in '%s'", *c, format);
    ++conversions;
  }
  FUZZ_CHECK(conversions <= 3, "%d conversions in '%s'", conversions, format);
}

}  // namespace

const std::vector<Line>& Logged() { return g_lines; }
void ClearLog() { g_lines.clear(); }

}  // namespace tavro::fuzz

extern "C" void err(int32_t level, const char* format, ...) {
  using namespace tavro::fuzz;
  FUZZ_CHECK(level == KOV_LOG_DETAIL || level == KOV_LOG_OUTCOME, "level %d", level);
  CheckFormat(format);
  static char buffer[1024];
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  // vsnprintf returns the full length even when it truncates.
  const int length = std::vsnprintf(buffer, sizeof buffer, format, args);
  FUZZ_CHECK(length >= 0, "vsnprintf failed for '%s'", format);
  std::string text;
  if (static_cast<size_t>(length) < sizeof buffer) {
    text.assign(buffer, static_cast<size_t>(length));
  } else {
    // A long operand text quoted whole.
    text.resize(static_cast<size_t>(length) + 1);
    std::vsnprintf(text.data(), text.size(), format, again);
    text.resize(static_cast<size_t>(length));
  }
  va_end(again);
  va_end(args);
  g_lines.push_back({level, std::move(text)});
}
