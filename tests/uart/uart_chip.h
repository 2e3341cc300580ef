// The 8250/16550 behind a guest serial port, read through its I/O ports:
// what the kernel's driver actually programmed into the chip, as opposed to
// what termios reports back.
#pragma once

#include <cstdint>
#include <string>

namespace tavro::uart {

// Line-control register bits.
inline constexpr uint8_t kLcrWordLength = 0x03;   // data bits - 5
inline constexpr uint8_t kLcrStop = 0x04;         // 2 stop bits, 1.5 with 5 data bits
inline constexpr uint8_t kLcrParity = 0x08;       // parity bit sent and checked
inline constexpr uint8_t kLcrEvenParity = 0x10;   // even; with stick parity: the bit is 0
inline constexpr uint8_t kLcrStickParity = 0x20;  // mark or space
inline constexpr uint8_t kLcrDivisorLatch = 0x80;
// Modem-control register bits.
inline constexpr uint8_t kMcrDtr = 0x01;
inline constexpr uint8_t kMcrRts = 0x02;

struct UartRegisters {
  uint8_t lcr;
  uint8_t mcr;
  uint16_t divisor;
};

class UartChip {
 public:
  // The chip of /dev/`tty`, from the kernel's description of the port in
  // sysfs; false with the reason when it cannot be reached.
  bool Attach(const std::string& tty, std::string& error);

  // Reads the line-control and modem-control registers and the divisor. The
  // divisor needs the divisor-latch bit for a moment: the port must be idle
  // (nothing being sent or received), as it is between the tests' exchanges.
  UartRegisters Read() const;

  // The divisor the kernel programs for `baud`: the nearest one.
  uint32_t DivisorFor(uint32_t baud) const;

 private:
  unsigned base_ = 0;
  uint32_t clock_ = 0;  // Hz
};

// The chip of the guest's line (kPortName), attached on first use; a test
// that calls it fails when the chip cannot be reached.
const UartChip& LineChip();

}  // namespace tavro::uart
