// A record with guard bytes on both sides, for fuzzers that check that the
// driver writes nothing outside the records it was given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz_log.h"

namespace tavro::fuzz {

inline constexpr uint8_t kGuardByte = 0xE7;
inline constexpr size_t kGuardSize = 64;

template <typename T>
struct Guarded {
  uint8_t before[kGuardSize];
  T value;
  uint8_t after[kGuardSize];

  Guarded() {
    std::memset(before, kGuardByte, sizeof before);
    std::memset(after, kGuardByte, sizeof after);
  }

  void CheckGuards(const char* what) const {
    for (size_t i = 0; i < kGuardSize; ++i) {
      FUZZ_CHECK(before[i] == kGuardByte, "%s: guard byte %zu before the record written", what, i);
      FUZZ_CHECK(after[i] == kGuardByte, "%s: guard byte %zu after the record written", what, i);
    }
  }
};

// Reads a little-endian int32 at `offset`, zero where the input ends.
inline int32_t TakeInt32(const uint8_t* data, size_t size, size_t offset) {
  uint32_t value = 0;
  for (size_t i = 0; i < 4; ++i) {
    if (offset + i < size) value |= static_cast<uint32_t>(data[offset + i]) << (8 * i);
  }
  return static_cast<int32_t>(value);
}

inline uint8_t TakeByte(const uint8_t* data, size_t size, size_t offset) {
  return offset < size ? data[offset] : 0;
}

}  // namespace tavro::fuzz
