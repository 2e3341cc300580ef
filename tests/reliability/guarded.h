// Records and buffers with guard bytes on both sides, to show that the driver
// writes nothing outside the memory it was given.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace tavro::test {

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
  explicit Guarded(const T& initial) : Guarded() { value = initial; }

  // True when both guards are intact; reports the first broken byte.
  bool Intact(const std::string& what) const {
    for (size_t i = 0; i < kGuardSize; ++i) {
      if (before[i] != kGuardByte) {
        ADD_FAILURE() << what << ": guard byte " << (kGuardSize - i) << " before the record written";
        return false;
      }
      if (after[i] != kGuardByte) {
        ADD_FAILURE() << what << ": guard byte " << i << " after the record written";
        return false;
      }
    }
    return true;
  }
};

template <size_t N>
struct alignas(16) Bytes {
  uint8_t bytes[N];
};

}  // namespace tavro::test
