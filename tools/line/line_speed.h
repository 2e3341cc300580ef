// Any bit rate on a Linux serial device, through termios2 and
// BOTHER where the standard rates do not reach. Kept apart because the
// kernel's termios2 header cannot share a file with <termios.h>.
#pragma once

#include <cstdint>

namespace tavro::line {

// Returns false when the device refuses the rate.
bool SetCustomSpeed(int fd, uint32_t baud);

}  // namespace tavro::line
