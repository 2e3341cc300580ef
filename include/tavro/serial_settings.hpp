// A serial line's settings, in one vocabulary for the host library, the
// line layer, the simulator and the command-line host.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavro::host {

enum class Parity { kNone, kOdd, kEven, kMark, kSpace };  // the order of the driver's parity codes 0 to 4
enum class StopBits { kOne, kOneAndHalf, kTwo };          // the order of the driver's stop-bit codes 0 to 2

struct SerialSettings {
  uint32_t baud = 9600;  // the driver takes at most 65535
  int data_bits = 8;     // 5 to 8
  StopBits stop_bits = StopBits::kTwo;
  Parity parity = Parity::kNone;
};

namespace serial_names {
inline constexpr std::array<std::string_view, 5> kParity{"none", "odd", "even", "mark", "space"};
}  // namespace serial_names

// 'N', 'O', 'E', 'M' or 'S'.
constexpr char ParityLetter(Parity parity) {
  return static_cast<char>(serial_names::kParity[static_cast<size_t>(parity)][0] - 'a' + 'A');
}

// The parity of a letter N, O, E, M or S, or of a name none, odd, even, mark
// or space, in any case; nothing for another text.
constexpr std::optional<Parity> ParityNamed(std::string_view text) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < serial_names::kParity.size(); ++i) {
    const std::string_view name = serial_names::kParity[i];
    if (text.size() == 1 && lower(text[0]) == name[0]) return static_cast<Parity>(i);
    if (text.size() != name.size()) continue;
    bool same = true;
    for (size_t k = 0; k < name.size() && same; ++k) same = lower(text[k]) == name[k];
    if (same) return static_cast<Parity>(i);
  }
  return std::nullopt;
}

// Bits on the line per character: start bit, data bits, parity bit, stop bits
// (one and a half counts as two).
constexpr int BitsPerCharacter(const SerialSettings& settings) {
  return 1 + settings.data_bits + (settings.parity == Parity::kNone ? 0 : 1) +
         (settings.stop_bits == StopBits::kOne ? 1 : 2);
}

// "9600 8N2", "19200 8E1", "4800 5O1.5": rate, data bits, parity letter,
// stop bits.
inline std::string SettingsText(const SerialSettings& settings) {
  const char* stop = settings.stop_bits == StopBits::kOne ? "1" : settings.stop_bits == StopBits::kTwo ? "2" : "1.5";
  return std::to_string(settings.baud) + " " + std::to_string(settings.data_bits) + ParityLetter(settings.parity) +
         stop;
}

}  // namespace tavro::host
