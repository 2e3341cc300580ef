#include "host/memory_map.h"

namespace tavro::host {
namespace {

// Byte addresses of the areas; operand word n covers two bytes from
// first_byte + 2 * (n - first_number).
constexpr Stretch kPs32[] = {
    {'M', 0x3000, 0x4FFF, 0},
    {'I', 0x6000, 0x607F, 0},
    {'Q', 0x6080, 0x60FF, 0},
};
// Markers 0 to 124 below the memory gap, 125 to 2172 above it.
constexpr Stretch kPs306[] = {
    {'I', 0x4000, 0x407F, 0},
    {'M', 0x4080, 0x4179, 0},
    {'Q', 0x4180, 0x41FF, 0},
    {'M', 0x4200, 0x51FF, 125},
};

template <typename Stretches>
bool FollowedInItsArea(const Stretches& stretches, const Stretch& stretch) {
  for (const Stretch& other : stretches) {
    if (other.area == stretch.area && other.first_byte > stretch.last_byte) return true;
  }
  return false;
}

const char* AreaNoun(char area) { return area == 'I' ? "input" : area == 'Q' ? "output" : "marker"; }

}  // namespace

std::optional<Stretch> StretchOf(Model model, char area, uint16_t byte) {
  auto find = [&](const auto& stretches) -> std::optional<Stretch> {
    for (const Stretch& stretch : stretches) {
      if (stretch.area == area && byte >= stretch.first_byte && byte <= stretch.last_byte) return stretch;
    }
    return std::nullopt;
  };
  return model == Model::kPs32 ? find(kPs32) : find(kPs306);
}

uint32_t WordNumber(const Stretch& stretch, uint16_t even_byte) {
  return stretch.first_number + static_cast<uint32_t>(even_byte - stretch.first_byte) / 2;
}

std::string ByteOperand(Model model, const Stretch& stretch, uint16_t byte) {
  const uint32_t number = WordNumber(stretch, static_cast<uint16_t>(byte & ~1u));
  const bool even = (byte - stretch.first_byte) % 2 == 0;
  // The PS32 keeps a word's high byte at the even address, the PS306/PS316 its low byte.
  const bool high = model == Model::kPs32 ? even : !even;
  return std::string(1, stretch.area) + "B" + std::to_string(number) + (high ? ".8" : ".0");
}

std::string LastOperand(Model model, const Stretch& stretch, bool words) {
  if (!words) return ByteOperand(model, stretch, stretch.last_byte);
  const auto last_word = static_cast<uint16_t>(stretch.last_byte & ~1u);
  return std::string(1, stretch.area) + "W" + std::to_string(WordNumber(stretch, last_word));
}

std::string LastOperandRole(Model model, const Stretch& stretch, bool words) {
  const bool before_gap =
      model == Model::kPs32 ? FollowedInItsArea(kPs32, stretch) : FollowedInItsArea(kPs306, stretch);
  return std::string("the last ") + AreaNoun(stretch.area) + (words ? " word " : " byte ") +
         (before_gap ? "before the memory gap " : "") + "of a " + ModelName(model);
}

}  // namespace tavro::host
