// The serial port layer (serial.h: one interface, one file per platform);
// here the Linux rates that have no B-constant.
#include "serial/custom_baud_linux.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>

// <sys/ioctl.h> pulls in the C library's termios declarations.
extern "C" int ioctl(int fd, unsigned long request, ...) noexcept;

namespace tavro::serial {

bool SetCustomBaud(int fd, uint32_t baud) {
  termios2 t{};
  if (ioctl(fd, TCGETS2, &t) != 0) return false;
  t.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
  t.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
  t.c_ispeed = baud;
  t.c_ospeed = baud;
  return ioctl(fd, TCSETS2, &t) == 0;
}

bool ReadBaud(int fd, uint32_t& baud) {
  termios2 t{};
  if (ioctl(fd, TCGETS2, &t) != 0) return false;
  baud = t.c_ospeed;
  return true;
}

}  // namespace tavro::serial
