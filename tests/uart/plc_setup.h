// The PLC on the host's end of the guest's second serial port, as both ends
// know it: uart_plc_end sets it up, the guest's tests rely on it.
#pragma once

#include <cstdint>

namespace tavro::uart {

// The guest's port whose other end is the simulated PLC (the first serial
// port is the guest's console).
inline constexpr char kPortName[] = "ttyS1";
inline constexpr char kPortPath[] = "/dev/ttyS1";

// A PS306: the initialisation file line for instance 1.
inline constexpr char kInitFile[] = "TAVRO.INT";
inline constexpr char kInitLine[] = "#01 = 6\n";

// Operands whose values the PLC holds from the start. MW14 and MW15 hold the
// bytes a port in text mode would translate or swallow: CR, XON, XOFF, 0xFF.
struct Preset {
  const char* operand;
  uint16_t value;
};
inline constexpr Preset kPresets[] = {{"MW12", 0x1234}, {"MW13", 0xA55A}, {"MW14", 0x0D11}, {"MW15", 0x13FF}};

}  // namespace tavro::uart
