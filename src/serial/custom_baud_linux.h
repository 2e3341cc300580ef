// Rates without a B-constant, through the kernel's termios2 record. It lives
// in a translation unit of its own because the kernel's record and the C
// library's <termios.h> declare the same names.
#pragma once

#include <cstdint>

namespace tavro::serial {

// Sets input and output rate of the open descriptor to `baud`; false when the
// device refuses.
bool SetCustomBaud(int fd, uint32_t baud);

// The output rate the device reports; false when it cannot be read.
bool ReadBaud(int fd, uint32_t& baud);

}  // namespace tavro::serial
