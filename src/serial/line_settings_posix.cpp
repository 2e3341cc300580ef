#include "serial/line_settings_posix.h"

#include "serial/serial.h"

namespace tavro::serial {
namespace {

struct RateCode {
  uint32_t baud;
  speed_t code;
};

// Every standard rate a 16-bit baud field can name.
constexpr RateCode kStandardRates[] = {
    {50, B50},     {75, B75},       {110, B110},     {134, B134},     {150, B150},   {200, B200},
    {300, B300},   {600, B600},     {1200, B1200},   {1800, B1800},   {2400, B2400}, {4800, B4800},
    {9600, B9600}, {19200, B19200}, {38400, B38400}, {57600, B57600},
};

bool CharacterSize(uint8_t data_bits, tcflag_t& size) {
  switch (data_bits) {
    case 5:
      size = CS5;
      return true;
    case 6:
      size = CS6;
      return true;
    case 7:
      size = CS7;
      return true;
    case 8:
      size = CS8;
      return true;
    default:
      return false;
  }
}

bool ParityBits(uint8_t parity, tcflag_t& bits) {
  switch (parity) {
    case 0:
      bits = 0;
      return true;
    case 1:
      bits = PARENB | PARODD;
      return true;
    case 2:
      bits = PARENB;
      return true;
    case 3:
      bits = PARENB | PARODD | CMSPAR;
      return true;  // parity bit always 1
    case 4:
      bits = PARENB | CMSPAR;
      return true;  // parity bit always 0
    default:
      return false;
  }
}

// A UART sends one and a half stop bits only with five data bits, where it
// reads the two-stop-bit flag that way; two stop bits with five data bits
// cannot be had at all.
bool StopBits(uint8_t stop_bits, uint8_t data_bits, tcflag_t& bits) {
  switch (stop_bits) {
    case 0:
      bits = 0;
      return true;
    case 1:
      bits = CSTOPB;
      return data_bits == 5;
    case 2:
      bits = CSTOPB;
      return data_bits != 5;
    default:
      return false;
  }
}

}  // namespace

speed_t StandardSpeed(uint32_t baud) {
  for (const RateCode& rate : kStandardRates) {
    if (rate.baud == baud) return rate.code;
  }
  return B0;
}

int32_t ApplyLineSettings(termios& t, const LineSettings& settings, bool& custom_baud) {
  const auto data_bits = static_cast<uint8_t>(settings.data_bits & 0xFF);
  const auto stop_code = static_cast<uint8_t>(settings.stop_bits & 0xFF);
  const auto parity_code = static_cast<uint8_t>(settings.parity & 0xFF);
  tcflag_t size = 0;
  tcflag_t parity = 0;
  tcflag_t stop = 0;
  if (settings.baud == 0 || !CharacterSize(data_bits, size) || !ParityBits(parity_code, parity) ||
      !StopBits(stop_code, data_bits, stop)) {
    return kSetConfigFailed;
  }

  // Binary transfer: no byte translated, dropped or taken as a control
  // character; no XON/XOFF. A byte received with a parity error is passed on
  // unchanged, as the Windows layer passes it with no error character; the
  // block check of its telegram catches it. Linux checks input parity only by
  // replacing such a byte with 0x00, dropping it (IGNPAR) or marking it with
  // extra bytes (PARMRK), so input checking (INPCK) stays off; the parity
  // bit is still sent and its place in each received character expected.
  t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | INPCK | ISTRIP | INLCR | IGNCR | ICRNL | IUCLC | IXON |
                                      IXOFF | IXANY | IGNPAR | IMAXBEL);
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN | NOFLSH | TOSTOP);
  // CLOCAL: the carrier line is not watched (a null-modem cable rarely wires
  // it); HUPCL: DTR and RTS drop when the port is closed.
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
  t.c_cflag |= size | parity | stop | CREAD | CLOCAL | HUPCL;
  // A read waits for at least one byte, so that a read returning nothing can
  // only mean that the other side hung up. Waiting itself is done by poll().
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;

  const speed_t code = StandardSpeed(settings.baud);
  custom_baud = code == B0;
  // A placeholder for a custom rate; the caller replaces it.
  const speed_t speed = custom_baud ? B38400 : code;
  cfsetispeed(&t, speed);
  cfsetospeed(&t, speed);
  return kOk;
}

}  // namespace tavro::serial
