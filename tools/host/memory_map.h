// The PLC memory map as the planner needs it: the stretches of bytes in which
// a block may lie (an area of one model, split at the PS306/PS316 memory gap),
// and the operand text that names a byte or a word there. The driver has the
// last word: every block the planner makes is checked by the driver's block
// check, and its start address compared with the driver's descriptor.
#pragma once

#include <tavro/host.hpp>
#include <tavro/kov.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavro::host {

using Stretch = MemoryStretch;

// The stretch that holds `byte` of `area` on `model`.
std::optional<Stretch> StretchOf(Model model, char area, uint16_t byte);

// "MB12.8": the byte operand whose byte address is `byte`.
std::string ByteOperand(Model model, const Stretch& stretch, uint16_t byte);

// The operand number of the word whose first (even) byte is `even_byte`.
uint32_t WordNumber(const Stretch& stretch, uint16_t even_byte);

// "IW63" (words) or "IB63.8" (bytes): the last operand of the stretch.
std::string LastOperand(Model model, const Stretch& stretch, bool words);

// "the last input word of a PS306/PS316", "the last marker byte before the
// memory gap of a PS306/PS316": what the last operand of the stretch is.
std::string LastOperandRole(Model model, const Stretch& stretch, bool words);

// The descriptor the driver gives a single operand of the plain forms "MW12",
// "MB12.8", "M12.3" (area letter I, Q or M in either case, decimal number
// without leading zeros, bit 0 to 15) with `kind` (KOV_KIND_DIGITAL for bits,
// 0, 1 or 2 for bytes and words), worked out from the memory map alone.
// Nothing for any other text, a number outside the map or a kind the driver
// refuses: the driver then decides, with its own message. Kept equal to the
// driver's over every such operand by a test.
std::optional<AddressDescriptor> TableDescriptor(Model model, std::string_view text, int32_t kind);

}  // namespace tavro::host
