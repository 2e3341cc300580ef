#include "host/memory_map.h"

#include <cctype>

namespace tavro::host {
namespace {

bool FollowedInItsArea(Model model, const Stretch& stretch) {
  for (const Stretch& other : RowOf(model).Stretches()) {
    if (other.area == stretch.area && other.first_byte > stretch.last_byte) return true;
  }
  return false;
}

const char* AreaNoun(char area) { return area == 'I' ? "input" : area == 'Q' ? "output" : "marker"; }

}  // namespace

std::optional<Stretch> StretchOf(Model model, char area, uint16_t byte) {
  for (const Stretch& stretch : RowOf(model).Stretches()) {
    if (stretch.area == area && byte >= stretch.first_byte && byte <= stretch.last_byte) return stretch;
  }
  return std::nullopt;
}

uint32_t WordNumber(const Stretch& stretch, uint16_t even_byte) {
  return stretch.first_number + static_cast<uint32_t>(even_byte - stretch.first_byte) / 2;
}

std::string ByteOperand(Model model, const Stretch& stretch, uint16_t byte) {
  const uint32_t number = WordNumber(stretch, static_cast<uint16_t>(byte & ~1u));
  const auto even_byte = static_cast<uint16_t>(byte & ~1u);
  const bool high = HighByteOf(model, even_byte) == byte;
  return std::string(1, stretch.area) + "B" + std::to_string(number) + (high ? ".8" : ".0");
}

std::string LastOperand(Model model, const Stretch& stretch, bool words) {
  if (!words) return ByteOperand(model, stretch, stretch.last_byte);
  const auto last_word = static_cast<uint16_t>(stretch.last_byte & ~1u);
  return std::string(1, stretch.area) + "W" + std::to_string(WordNumber(stretch, last_word));
}

std::string LastOperandRole(Model model, const Stretch& stretch, bool words) {
  const bool before_gap = FollowedInItsArea(model, stretch);
  return std::string("the last ") + AreaNoun(stretch.area) + (words ? " word " : " byte ") +
         (before_gap ? "before the memory gap " : "") + "of a " + ModelName(model);
}

namespace {

// The decimal number at the front of `text` (no sign, no leading zero), and
// the rest; nothing when there is none or it is too large for any map.
std::optional<uint32_t> TakeNumber(std::string_view& text) {
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == 0 || digits > 5 || (digits > 1 && text[0] == '0')) return std::nullopt;
  uint32_t number = 0;
  for (size_t i = 0; i < digits; ++i) number = number * 10 + static_cast<uint32_t>(text[i] - '0');
  text.remove_prefix(digits);
  return number;
}

// The stretch of `area` that holds word `number`.
std::optional<Stretch> StretchOfWord(Model model, char area, uint32_t number) {
  for (const Stretch& stretch : RowOf(model).Stretches()) {
    const uint32_t words = (stretch.last_byte - stretch.first_byte + 1u) / 2;
    if (stretch.area == area && number >= stretch.first_number && number < stretch.first_number + words) {
      return stretch;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<AddressDescriptor> TableDescriptor(Model model, std::string_view text, int32_t kind) {
  if (text.empty()) return std::nullopt;
  const char area = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  if (area != 'I' && area != 'Q' && area != 'M') return std::nullopt;
  text.remove_prefix(1);
  const char form = text.empty() ? 0 : static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  if (form == 'W' || form == 'B') text.remove_prefix(1);
  const auto number = TakeNumber(text);
  if (!number) return std::nullopt;
  const auto stretch = StretchOfWord(model, area, *number);
  if (!stretch) return std::nullopt;
  const auto even_byte = static_cast<uint16_t>(stretch->first_byte + 2 * (*number - stretch->first_number));
  auto byte_of = [&](bool high) {
    return static_cast<int32_t>(high ? HighByteOf(model, even_byte) : LowByteOf(model, even_byte));
  };
  AddressDescriptor descriptor{};
  descriptor.area = area;
  descriptor.bit = -1;
  descriptor.width = 8;
  const bool value_kind = kind >= 0 && kind <= 2;
  if (form == 'W') {
    if (!text.empty() || !value_kind) return std::nullopt;
    descriptor.area += KOV_AREA_WORD;
    descriptor.address = even_byte / 2;
    descriptor.width = 16;
    return descriptor;
  }
  if (text.size() < 2 || text[0] != '.') return std::nullopt;
  text.remove_prefix(1);
  const auto bit = TakeNumber(text);
  if (!bit || !text.empty()) return std::nullopt;
  if (form == 'B') {
    if ((*bit != 0 && *bit != 8) || !value_kind) return std::nullopt;
    descriptor.address = byte_of(*bit == 8);
    return descriptor;
  }
  if (*bit > 15 || kind != KOV_KIND_DIGITAL) return std::nullopt;
  descriptor.address = byte_of(*bit >= 8);
  descriptor.bit = static_cast<int32_t>(*bit % 8);
  return descriptor;
}

}  // namespace tavro::host
