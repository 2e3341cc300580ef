// A real serial device opened by a tool: the simulator's end of a null-modem
// cable, or the port the CLI relays for its trace. The driver opens its own
// ports through its own serial layer; this is only the tools' side.
#pragma once

#include <tavro/serial_settings.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavro::line {

using host::Parity;
using host::SerialSettings;
using host::StopBits;

// Opens `path` for this process alone (an advisory lock and TIOCEXCL),
// non-blocking, and sets the line up raw with `settings`, no flow control,
// DTR and RTS on. Returns the descriptor, or -1 with `error` saying why
// (without the path: the caller names the device its own way).
int OpenDevice(const std::string& path, const SerialSettings& settings, std::string& error);

}  // namespace tavro::line
