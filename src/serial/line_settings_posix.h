// The line settings codes turned into a termios record. Kept apart from the
// open so that the mapping can be checked without a device: a pseudo-terminal
// ignores character size and parity, a real port would need a cable.
#pragma once

#include <termios.h>

#include <tavro/kov.h>

namespace tavro::serial {

// Fills `t` for raw binary transfer with the data bits, parity, stop bits
// and baud rate of `settings` (bytes with a parity error pass unchanged);
// only the low byte of the data-bit, stop-bit and parity codes counts.
// Returns kOk, or kSetConfigFailed for a combination the line cannot carry
// (nothing is promised about `t` then).
// A rate without a B-constant sets `custom_baud`: the caller sets it apart.
int32_t ApplyLineSettings(termios& t, const LineSettings& settings, bool& custom_baud);

// The B-constant of a standard rate, or B0 when there is none.
speed_t StandardSpeed(uint32_t baud);

}  // namespace tavro::serial
