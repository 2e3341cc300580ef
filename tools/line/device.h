// A real serial device opened by a tool: the simulator's end of a null-modem
// cable, or the port the CLI relays for its trace. The driver opens its own
// ports through its own serial layer; this is only the tools' side.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavro::line {

enum class Parity { kNone, kOdd, kEven, kMark, kSpace };

struct SerialSettings {
  uint32_t baud = 9600;  // any rate the device takes; the standard ones up to 115200 by name
  int data_bits = 8;     // 5 to 8
  int stop_bits = 2;     // 1 or 2
  Parity parity = Parity::kNone;
};

// The parity of a letter N, E, O, M or S, or of a name none, even, odd,
// mark or space, in any case; nothing for another text.
std::optional<Parity> ParityNamed(std::string_view name);

// 'N', 'E', 'O', 'M' or 'S'.
char ParityLetter(Parity parity);

// "9600 8N2": rate, data bits, parity letter, stop bits.
std::string SettingsText(const SerialSettings& settings);

// Bits of one character on such a line: the start bit, the data bits, a
// parity bit unless there is none, and the stop bits.
int CharacterBits(const SerialSettings& settings);

// Opens `path` for this process alone (an advisory lock and TIOCEXCL),
// non-blocking, and sets the line up raw with `settings`, no flow control,
// DTR and RTS on. Returns the descriptor, or -1 with `error` saying why
// (without the path: the caller names the device its own way).
int OpenDevice(const std::string& path, const SerialSettings& settings, std::string& error);

}  // namespace tavro::line
