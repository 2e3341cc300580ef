#include "sim/operands.h"

#include <cctype>

namespace tavro::sim {
namespace {

struct Area {
  char letter;
  uint16_t base_ps32, base_ps306;
  unsigned limit_ps32, limit_ps306;  // highest operand number
};

constexpr Area kAreas[] = {
    {'M', 0x3000, 0x4080, 4095, 2172},
    {'I', 0x6000, 0x4000, 63, 63},
    {'Q', 0x6080, 0x4180, 63, 63},
};

// PS306/PS316 markers above 124 sit 134 bytes higher than a contiguous
// layout would put them, past the outputs.
constexpr unsigned kLastLowMarker = 124;
constexpr unsigned kMarkerGap = 134;

bool Fail(std::string* error, std::string text) {
  if (error != nullptr) *error = std::move(text);
  return false;
}

// One to four decimal digits at `pos`; moves `pos` past them.
bool ReadNumber(std::string_view text, size_t& pos, unsigned& value) {
  size_t digits = 0;
  value = 0;
  while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos])) && digits < 5) {
    value = value * 10 + static_cast<unsigned>(text[pos] - '0');
    ++pos;
    ++digits;
  }
  return digits >= 1 && digits <= 4;
}

}  // namespace

uint16_t HighByteAddress(Model model, uint16_t word_address) { return host::HighByteOf(model, word_address); }

uint16_t LowByteAddress(Model model, uint16_t word_address) { return host::LowByteOf(model, word_address); }

std::optional<OperandLocation> LocateOperand(Model model, std::string_view name, std::string* error) {
  std::string text(name);
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const Area* area = nullptr;
  for (const Area& candidate : kAreas) {
    if (!text.empty() && text[0] == candidate.letter) area = &candidate;
  }
  if (area == nullptr) {
    Fail(error, "'" + text + "': an operand begins with I, Q or M");
    return std::nullopt;
  }
  OperandForm form = OperandForm::kBit;
  size_t pos = 1;
  if (pos < text.size() && (text[pos] == 'W' || text[pos] == 'B')) {
    form = text[pos] == 'W' ? OperandForm::kWord : OperandForm::kByte;
    ++pos;
  }
  unsigned number = 0;
  unsigned select = 8;  // bit number, or 0/8 for the low/high byte
  bool ok = ReadNumber(text, pos, number);
  if (ok && form != OperandForm::kWord) {
    ok = pos < text.size() && text[pos] == '.';
    ++pos;
    ok = ok && ReadNumber(text, pos, select);
  }
  if (!ok || pos != text.size()) {
    Fail(error, "'" + text + "': not an operand (MW12, MB12.8, M12.3)");
    return std::nullopt;
  }
  if (form == OperandForm::kByte && select != 0 && select != 8) {
    Fail(error, "'" + text + "': a byte operand ends in .0 (low byte) or .8 (high byte)");
    return std::nullopt;
  }
  if (form == OperandForm::kBit && select > 15) {
    Fail(error, "'" + text + "': bit number above 15");
    return std::nullopt;
  }
  const bool ps32 = model == Model::kPs32;
  const unsigned limit = ps32 ? area->limit_ps32 : area->limit_ps306;
  if (number > limit) {
    Fail(error, "'" + text + "': " + area->letter + " operands go up to " + std::to_string(limit) + " on this model");
    return std::nullopt;
  }
  unsigned word = (ps32 ? area->base_ps32 : area->base_ps306) + 2 * number;
  if (!ps32 && area->letter == 'M' && number > kLastLowMarker) word += kMarkerGap;
  const auto word_address = static_cast<uint16_t>(word);
  if (form == OperandForm::kWord) return OperandLocation{form, word_address, -1};
  const uint16_t byte = select >= 8 ? HighByteAddress(model, word_address) : LowByteAddress(model, word_address);
  return OperandLocation{form, byte, form == OperandForm::kBit ? static_cast<int>(select & 7) : -1};
}

}  // namespace tavro::sim
