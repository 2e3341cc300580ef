// Records and buffers with guard bytes on both sides, to show that the driver
// writes nothing outside the memory it was given. The tests report a broken
// guard, the fuzzers stop on one.
#pragma once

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

  // Empty while both guards hold; else names the written guard byte nearest
  // to the record.
  std::string Damage() const {
    for (size_t i = 0; i < kGuardSize; ++i) {
      if (before[kGuardSize - 1 - i] != kGuardByte) {
        return "guard byte " + std::to_string(i + 1) + " before the record written";
      }
      if (after[i] != kGuardByte) return "guard byte " + std::to_string(i) + " after the record written";
    }
    return {};
  }
};

template <size_t N>
struct alignas(16) Bytes {
  uint8_t bytes[N];
};

}  // namespace tavro::test
