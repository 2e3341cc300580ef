// The PLC's memory map: where a named operand (MW12, M3.4, MB3.8, IB0.8)
// lies in the 64 KiB byte image, per model. The driver computes the same
// addresses from the same names; the simulator keeps its own copy so that a
// fault in one shows up against the other.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sim/simulator.h"

namespace tavro::sim {

enum class OperandForm { kBit, kByte, kWord };

struct OperandLocation {
  OperandForm form;
  // Bit and byte operands: the byte's address. Word operands: the word's
  // even address; which of its two bytes is the high one depends on the model.
  uint16_t address;
  int bit;  // 0-7 inside the byte for bit operands, else -1
  bool operator==(const OperandLocation&) const = default;
};

// Upper- or lower-case names; nothing may follow the operand.
std::optional<OperandLocation> LocateOperand(Model model, std::string_view name, std::string* error);

// The address of the word's high byte and of its low byte.
uint16_t HighByteAddress(Model model, uint16_t word_address);
uint16_t LowByteAddress(Model model, uint16_t word_address);

}  // namespace tavro::sim
