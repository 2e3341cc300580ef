#include "line/device.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <iterator>

#include "line/line_speed.h"

namespace tavro::line {
namespace {

// The rates termios names; any other goes through SetCustomSpeed.
struct StandardRate {
  uint32_t baud;
  speed_t code;
};
constexpr StandardRate kRates[] = {{50, B50},       {75, B75},        {110, B110},   {134, B134},     {150, B150},
                                   {200, B200},     {300, B300},      {600, B600},   {1200, B1200},   {1800, B1800},
                                   {2400, B2400},   {4800, B4800},    {9600, B9600}, {19200, B19200}, {38400, B38400},
                                   {57600, B57600}, {115200, B115200}};

tcflag_t CharacterSize(int data_bits) {
  switch (data_bits) {
    case 5:
      return CS5;
    case 6:
      return CS6;
    case 7:
      return CS7;
    default:
      return CS8;
  }
}

tcflag_t ParityFlags(Parity parity) {
  switch (parity) {
    case Parity::kOdd:
      return PARENB | PARODD;
    case Parity::kEven:
      return PARENB;
    case Parity::kMark:
      return PARENB | PARODD | CMSPAR;
    case Parity::kSpace:
      return PARENB | CMSPAR;
    case Parity::kNone:
      break;
  }
  return 0;
}

bool Configure(int fd, const SerialSettings& settings, std::string& error) {
  termios line{};
  if (tcgetattr(fd, &line) != 0) {
    error = "not a serial device";
    return false;
  }
  cfmakeraw(&line);
  line.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  line.c_iflag |= INPCK;
  line.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | PARENB | PARODD | CMSPAR | CRTSCTS);
  line.c_cflag |= CLOCAL | CREAD | CharacterSize(settings.data_bits) | ParityFlags(settings.parity);
  // One and a half stop bits set two, as the driver does.
  if (settings.stop_bits != StopBits::kOne) line.c_cflag |= CSTOPB;
  line.c_cc[VMIN] = 1;
  line.c_cc[VTIME] = 0;
  const auto rate = std::find_if(std::begin(kRates), std::end(kRates),
                                 [&](const StandardRate& r) { return r.baud == settings.baud; });
  if (rate != std::end(kRates)) cfsetspeed(&line, rate->code);
  if (tcsetattr(fd, TCSANOW, &line) != 0) {
    error = std::string("cannot set the line: ") + std::strerror(errno);
    return false;
  }
  if (rate == std::end(kRates) && !SetCustomSpeed(fd, settings.baud)) {
    error = "the device refuses " + std::to_string(settings.baud) + " baud";
    return false;
  }
  // A device without modem lines simply has none to set.
  int lines = TIOCM_DTR | TIOCM_RTS;
  ioctl(fd, TIOCMBIS, &lines);
  return true;
}

}  // namespace

int OpenDevice(const std::string& path, const SerialSettings& settings, std::string& error) {
  if (settings.baud == 0) {
    error = "unsupported baud rate 0";
    return -1;
  }
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    error = std::strerror(errno);
    return -1;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    error = "in use by another program";
    close(fd);
    return -1;
  }
  ioctl(fd, TIOCEXCL);
  if (!Configure(fd, settings, error)) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace tavro::line
