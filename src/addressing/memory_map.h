// Where the operands of each area lie in the memory of each PLC model, and
// the stretch of PS306/PS316 memory between markers 124 and 125 that holds no
// markers (the memory gap).
#pragma once

#include <cstdint>

namespace tavro::addressing {

enum class Area : char { Inputs = 'I', Outputs = 'Q', Markers = 'M' };

// Byte suffix (or bit number) from 8 upwards selects the high byte of a word.
inline constexpr uint32_t kHighByteSuffix = 8;

// First byte and first word address of the memory gap of a PS306/PS316.
inline constexpr int32_t kGapFirstByte = 0x417A;
inline constexpr int32_t kGapFirstWord = 0x20BD;

bool IsKnownModel(uint8_t model);

// Highest operand number of the area on a known model.
uint32_t HighestOperandNumber(uint8_t model, Area area);

// PLC byte address of the low (suffix below 8) or high byte of operand word
// `number` of the area, on a known model with `number` within its limit.
int32_t ByteAddress(uint8_t model, Area area, uint32_t number, uint32_t suffix);

}  // namespace tavro::addressing
