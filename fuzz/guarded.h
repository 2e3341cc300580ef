// What the fuzzers share besides their log: records with guard bytes (from
// the test support), the check that stops a run on a broken guard, and the
// readers that take numbers from the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_log.h"
#include "testsupport/guarded.h"

namespace tavro::fuzz {

using test::Guarded;

template <typename T>
void CheckGuards(const Guarded<T>& guarded, const char* what) {
  const std::string damage = guarded.Damage();
  FUZZ_CHECK(damage.empty(), "%s: %s", what, damage.c_str());
}

// Reads a little-endian int32 at `offset`, zero where the input ends.
inline int32_t TakeInt32(const uint8_t* data, size_t size, size_t offset) {
  uint32_t value = 0;
  for (size_t i = 0; i < 4; ++i) {
    if (offset + i < size) value |= static_cast<uint32_t>(data[offset + i]) << (8 * i);
  }
  return static_cast<int32_t>(value);
}

inline uint8_t TakeByte(const uint8_t* data, size_t size, size_t offset) { return offset < size ? data[offset] : 0; }

}  // namespace tavro::fuzz
