#include "uart_chip.h"

#include <gtest/gtest.h>
#include <sys/io.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "plc_setup.h"

namespace tavro::uart {
namespace {

constexpr unsigned kRegisterCount = 8;
constexpr unsigned kDivisorLow = 0, kDivisorHigh = 1, kLineControl = 3, kModemControl = 4;

bool ReadNumber(const std::string& path, unsigned long& value) {
  std::ifstream in(path);
  std::string text;
  if (!(in >> text)) return false;
  char* end = nullptr;
  value = std::strtoul(text.c_str(), &end, 0);  // "0x2F8" and "1843200" alike
  return end != text.c_str() && *end == '\0';
}

}  // namespace

bool UartChip::Attach(const std::string& tty, std::string& error) {
  const std::string dir = "/sys/class/tty/" + tty + "/";
  unsigned long base = 0;
  unsigned long clock = 0;
  if (!ReadNumber(dir + "port", base) || !ReadNumber(dir + "uartclk", clock) || base == 0 || base > 0xFFF8 ||
      clock == 0) {
    error = dir + "port and uartclk do not describe an I/O-port UART";
    return false;
  }
  if (::ioperm(base, kRegisterCount, 1) != 0) {
    error = "ioperm(" + std::to_string(base) + "): " + std::strerror(errno);
    return false;
  }
  base_ = static_cast<unsigned>(base);
  clock_ = static_cast<uint32_t>(clock);
  return true;
}

UartRegisters UartChip::Read() const {
  const auto at = [this](unsigned offset) { return static_cast<unsigned short>(base_ + offset); };
  UartRegisters registers{};
  registers.lcr = inb(at(kLineControl));
  registers.mcr = inb(at(kModemControl));
  outb(static_cast<unsigned char>(registers.lcr | kLcrDivisorLatch), at(kLineControl));
  const unsigned low = inb(at(kDivisorLow));
  const unsigned high = inb(at(kDivisorHigh));
  outb(registers.lcr, at(kLineControl));
  registers.divisor = static_cast<uint16_t>(high << 8 | low);
  return registers;
}

uint32_t UartChip::DivisorFor(uint32_t baud) const {
  const uint64_t per_bit = uint64_t{16} * baud;
  return static_cast<uint32_t>((clock_ + per_bit / 2) / per_bit);
}

const UartChip& LineChip() {
  static UartChip chip;
  static std::string error;
  static const bool attached = chip.Attach(kPortName, error);
  if (!attached) ADD_FAILURE() << "the UART of " << kPortPath << ": " << error;
  return chip;
}

}  // namespace tavro::uart
