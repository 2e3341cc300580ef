// Runs one address check (command 3 or 4) through the loaded module on a
// fresh instance of the given model, with the descriptor prefilled so that
// the fields a refusal leaves alone can be told apart.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "testsupport/module_fixture.h"

namespace tavro::test {

inline constexpr int32_t kUntouched = 0x5A5A5A5A;
inline constexpr uint8_t kPs32 = KOV_MODEL_PS32;
inline constexpr uint8_t kPs306 = KOV_MODEL_PS306_PS316;

// reserved, area, address, bit, width
using Fields = std::array<int32_t, 5>;

struct CheckOutcome {
  int32_t result;
  Fields descriptor;
  std::vector<LogLine> lines;
};

// Also expects that the command wrote nothing but the descriptor: the
// instance block, the host's text and the other request fields stay as they
// were.
CheckOutcome RunCheck(int32_t command, const char* text, uint8_t model, int32_t kind, int32_t count);

inline CheckOutcome SingleCheck(const char* text, uint8_t model, int32_t kind, int32_t count = 1) {
  return RunCheck(KOV_SINGLE_ADDRESS_PARSER, text, model, kind, count);
}

inline CheckOutcome BlockCheck(const char* text, uint8_t model, int32_t count, int32_t kind = 0) {
  return RunCheck(KOV_BLOCK_ADDRESS_PARSER, text, model, kind, count);
}

std::vector<LogLine> OneLine(const std::string& text);

}  // namespace tavro::test
