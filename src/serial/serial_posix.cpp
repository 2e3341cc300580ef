// The serial port layer on Linux: termios for the line, poll() for every wait.
//
// The descriptor stays non-blocking for its whole life. A read waits in poll()
// with the time left of the port's read time-out, which keeps millisecond
// precision (VMIN/VTIME count in tenths of a second) and lets a hang-up end
// the wait at once.
#include <errno.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "serial/custom_baud_linux.h"
#include "serial/line_control.h"
#include "serial/line_settings_posix.h"
#include "serial/serial.h"

namespace tavro::serial {
namespace {

constexpr int32_t kDrainChunk = 512;
constexpr int32_t kDrainTimeout = 5;  // 10 ms units
constexpr int32_t kReadLimit = 65535;

// The handle is the descriptor plus one: 0 means "no port" to every caller,
// yet 0 is a descriptor open() hands out when the host has closed its
// standard input.
int Descriptor(const KovPort& port) { return static_cast<int>(port.handle) - 1; }

int32_t CloseWith(int fd, int32_t status) {
  ::close(fd);
  return status;
}

constexpr size_t kPathSize = 256;

// A name that does not begin with '/' is a device under /dev ("ttyUSB0",
// "pts/3"), which keeps the longer device paths within the 11 characters of
// a port name.
bool DevicePath(const char* name, char (&path)[kPathSize]) {
  const size_t length = std::strlen(name);
  const bool absolute = name[0] == '/';
  const size_t prefix = absolute ? 0 : 5;
  if (length == 0 || prefix + length >= kPathSize) return false;
  std::memcpy(path, "/dev/", prefix);
  std::memcpy(path + prefix, name, length + 1);
  return true;
}

int64_t NowNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Milliseconds left until `deadline_ns`, rounded up so that poll() never
// wakes before the deadline and has to be called again for the rest.
int RemainingMs(int64_t deadline_ns) {
  const int64_t left = deadline_ns - NowNs();
  if (left <= 0) return 0;
  const int64_t ms = (left + 999999) / 1000000;
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

enum class CallEnd { kCompleteOrTimedOut, kFailed };

// One platform read: it returns once `want` bytes have arrived or once
// `timeout_ms` (0: no limit) has passed since it began, with what arrived by
// then in `got`. A hang-up or an error ends it at once.
CallEnd ReadCall(int fd, uint8_t* buffer, int32_t want, int32_t timeout_ms, int32_t& got) {
  got = 0;
  const int64_t deadline = timeout_ms == 0 ? 0 : NowNs() + int64_t{timeout_ms} * 1000000;
  while (got < want) {
    const int wait_ms = timeout_ms == 0 ? -1 : RemainingMs(deadline);
    if (wait_ms == 0) return CallEnd::kCompleteOrTimedOut;
    pollfd entry{fd, POLLIN, 0};
    const int ready = ::poll(&entry, 1, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return CallEnd::kFailed;
    }
    if (ready == 0) return CallEnd::kCompleteOrTimedOut;
    if (entry.revents & POLLNVAL) return CallEnd::kFailed;
    // Bytes that came before a hang-up are still taken: read until read()
    // itself reports the end.
    const ssize_t n = ::read(fd, buffer + got, static_cast<size_t>(want - got));
    if (n > 0) {
      got += static_cast<int32_t>(n);
      continue;
    }
    if (n == 0) return CallEnd::kFailed;  // the other side hung up
    if (errno == EINTR) continue;
    if (errno == EAGAIN && !(entry.revents & (POLLHUP | POLLERR))) continue;
    return CallEnd::kFailed;  // EIO after a hang-up, or a device error
  }
  return CallEnd::kCompleteOrTimedOut;
}

// A device without modem lines (a pseudo-terminal) answers TIOCMGET with one
// of these; anything else is a failing device.
bool LacksModemLines(int error) { return error == ENOTTY || error == EINVAL; }

bool SetModemBit(int fd, int bit, bool on) { return ::ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &bit) == 0; }

// RTS toggle is the kernel's RS-485 mode; every other RTS mode needs it off,
// also when an earlier user of the port left it on.
bool SetRs485(int fd, bool toggle) {
  serial_rs485 rs485{};
  if (::ioctl(fd, TIOCGRS485, &rs485) != 0) return !toggle;
  const bool enabled = (rs485.flags & SER_RS485_ENABLED) != 0;
  if (!toggle && !enabled) return true;
  if (toggle) {
    rs485.flags |= SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND;
    rs485.flags &= ~static_cast<uint32_t>(SER_RS485_RTS_AFTER_SEND);
  } else {
    rs485.flags &= ~static_cast<uint32_t>(SER_RS485_ENABLED);
  }
  return ::ioctl(fd, TIOCSRS485, &rs485) == 0;
}

bool ApplyModemLines(int fd, const LineControlPlan& plan) {
  if (!SetRs485(fd, plan.rts == Rts::kToggle)) return false;
  if (!SetModemBit(fd, TIOCM_DTR, plan.dtr == Dtr::kOn)) return false;
  // Under the handshake and the toggle the kernel drives RTS itself.
  if (plan.rts == Rts::kOn || plan.rts == Rts::kOff) return SetModemBit(fd, TIOCM_RTS, plan.rts == Rts::kOn);
  return true;
}

constexpr tcflag_t kLineFlags = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS | CREAD | CLOCAL;
constexpr tcflag_t kInputFlags = INPCK | IGNPAR | PARMRK | ISTRIP | IXON | IXOFF | INLCR | IGNCR | ICRNL;

// The kernel takes what it can of a termios record and says nothing about
// the rest; a port that did not take everything is not configured.
bool TookSettings(int fd, const termios& wanted, bool custom_baud, uint32_t baud) {
  termios now{};
  if (::tcgetattr(fd, &now) != 0) return false;
  if ((now.c_cflag & kLineFlags) != (wanted.c_cflag & kLineFlags)) return false;
  if ((now.c_iflag & kInputFlags) != (wanted.c_iflag & kInputFlags)) return false;
  if ((now.c_lflag & ICANON) != 0 || (now.c_oflag & OPOST) != 0) return false;
  if (!custom_baud) return cfgetospeed(&now) == cfgetospeed(&wanted);
  uint32_t actual = 0;
  return ReadBaud(fd, actual) && actual == baud;
}

}  // namespace

uint32_t HandleNumber(const KovPort& port) { return static_cast<uint32_t>(Descriptor(port)); }

int32_t OpenPort(const char* name, const LineSettings& settings, LineControl line_control, KovPort& port) {
  port = kNoPort;
  char path[kPathSize];
  if (name == nullptr || !DevicePath(name, path)) return kOpenFailed;
  const int fd = ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return kOpenFailed;
  // flock because TIOCEXCL does not hold against root and is unknown to
  // some devices; TIOCEXCL because flock does not stop a program that takes
  // no lock.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return CloseWith(fd, kOpenFailed);
  ::ioctl(fd, TIOCEXCL);

  termios current{};
  if (::tcgetattr(fd, &current) != 0) return CloseWith(fd, kGetConfigFailed);
  int modem_bits = 0;
  bool has_modem_lines = true;
  if (::ioctl(fd, TIOCMGET, &modem_bits) != 0) {
    if (!LacksModemLines(errno)) return CloseWith(fd, kGetConfigFailed);
    has_modem_lines = false;
  }

  termios wanted = current;
  bool custom_baud = false;
  if (ApplyLineSettings(wanted, settings, custom_baud) != kOk) return CloseWith(fd, kSetConfigFailed);
  // Without modem lines the line-control bits do not apply.
  const LineControlPlan plan = DecodeLineControl(line_control);
  if (has_modem_lines) {
    if (plan.dtr == Dtr::kHandshake) return CloseWith(fd, kSetConfigFailed);  // no such mode here
    if (plan.rts == Rts::kHandshake) wanted.c_cflag |= CRTSCTS;
  }

  if (::tcsetattr(fd, TCSANOW, &wanted) != 0) {
    if (has_modem_lines) return CloseWith(fd, kSetConfigFailed);
    // A pseudo-terminal may refuse a change of character size or parity that
    // it could not carry anyway: keep its own and take the rest.
    constexpr tcflag_t kFrame = CSIZE | PARENB | PARODD | CMSPAR;
    wanted.c_cflag = (wanted.c_cflag & ~kFrame) | (current.c_cflag & kFrame);
    if (::tcsetattr(fd, TCSANOW, &wanted) != 0) return CloseWith(fd, kSetConfigFailed);
  }
  if (custom_baud && !SetCustomBaud(fd, settings.baud)) return CloseWith(fd, kSetConfigFailed);
  if (has_modem_lines) {
    if (!TookSettings(fd, wanted, custom_baud, settings.baud)) return CloseWith(fd, kSetConfigFailed);
    if (!ApplyModemLines(fd, plan)) return CloseWith(fd, kSetConfigFailed);
  }

  port = KovPort{static_cast<uintptr_t>(fd) + 1, kOpenReadTimeoutMs, 0};  // see Descriptor
  return kOk;
}

int32_t ClosePort(const KovPort& port) {
  if (!IsOpen(port)) return kIoFailed;
  const int fd = Descriptor(port);
  // The exclusive flag belongs to the terminal, not to this descriptor: while
  // someone else keeps the terminal open (a pseudo-terminal's keep-alive) it
  // would refuse the next open by a normal user.
  ::ioctl(fd, TIOCNXCL);
  // Linux releases the descriptor whatever close() reports, except for a
  // descriptor that was not open. Reporting any other error would leave the
  // caller holding a number that the next open() may hand to someone else.
  if (::close(fd) != 0 && errno == EBADF) return kIoFailed;
  return kOk;
}

int32_t SetReadTimeout(KovPort& port, int32_t timeout) {
  if (!IsOpen(port)) return 0;
  const int32_t previous = port.timeout_ms;
  // A negative time-out is as long as the platform can wait.
  const int32_t wanted = timeout < 0 || timeout > INT32_MAX / 10 ? INT32_MAX : timeout * 10;
  if (previous != wanted) port.timeout_ms = wanted;
  return previous / 10;
}

void PurgeInput(KovPort& port) {
  if (!IsOpen(port)) return;
  const int fd = Descriptor(port);
  // Bytes with a parity error arrive like any other byte: the line keeps no
  // error state that would need clearing here.
  int waiting = 0;
  if (::ioctl(fd, TIOCINQ, &waiting) == 0 && waiting == 0) return;
  const int32_t previous = SetReadTimeout(port, kDrainTimeout);
  uint8_t scratch[kDrainChunk];
  int32_t got = 0;
  while (ReadCall(fd, scratch, kDrainChunk, port.timeout_ms, got) == CallEnd::kCompleteOrTimedOut &&
         got == kDrainChunk) {
  }
  // SetReadTimeout answers 0 alike for a port without a time-out, for one
  // below 10 ms and for a failed call. Restoring "no limit" after a failed
  // call could leave every later read waiting for ever, so the drain's 50 ms
  // stays: a port without a time-out keeps 50 ms from its first purge on.
  if (previous != 0) SetReadTimeout(port, previous);
}

void DiscardStaleInput(KovPort& port) {
  if (!IsOpen(port)) return;
  const int fd = Descriptor(port);
  int waiting = 0;
  if (::ioctl(fd, TIOCINQ, &waiting) == 0 && waiting == 0) return;
  ::tcflush(fd, TCIFLUSH);
}

void AwaitQuiet(KovPort& port, int32_t quiet_ms) {
  if (!IsOpen(port) || quiet_ms <= 0) return;
  const int fd = Descriptor(port);
  const int64_t give_up = NowNs() + int64_t{quiet_ms} * 8 * 1000000;
  uint8_t scratch[kDrainChunk];
  // Each wait counts from the last byte that came.
  while (NowNs() < give_up) {
    pollfd entry{fd, POLLIN, 0};
    const int ready = ::poll(&entry, 1, quiet_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || (entry.revents & POLLIN) == 0) return;  // quiet, or the line failed
    const ssize_t n = ::read(fd, scratch, sizeof scratch);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return;
  }
}

int32_t BytesWaiting(KovPort& port) {
  if (!IsOpen(port)) return 0;
  int waiting = 0;
  if (::ioctl(Descriptor(port), TIOCINQ, &waiting) != 0) return 0;
  return waiting;
}

int64_t MonotonicMicroseconds() { return NowNs() / 1000; }

int32_t WriteBytes(KovPort& port, const uint8_t* bytes, int32_t count, int32_t& written) {
  if (!IsOpen(port) || count < 0) return kIoFailed;
  const int fd = Descriptor(port);
  // Writes have no time-out: a full output queue is waited out.
  int32_t done = 0;
  while (done < count) {
    const ssize_t n = ::write(fd, bytes + done, static_cast<size_t>(count - done));
    if (n > 0) {
      done += static_cast<int32_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd entry{fd, POLLOUT, 0};
      if (::poll(&entry, 1, -1) < 0 && errno != EINTR) break;
      if (entry.revents & (POLLHUP | POLLERR | POLLNVAL)) break;
      continue;
    }
    break;
  }
  if (done == 0 && count > 0) return kIoFailed;
  written = done;
  return done == count ? kOk : kShortWrite;
}

int32_t ReadBytes(KovPort& port, uint8_t* buffer, int32_t count, int32_t& received) {
  received = 0;
  if (!IsOpen(port) || count < 0 || count > kReadLimit) return kIoFailed;
  const int fd = Descriptor(port);
  while (received < count) {
    int32_t got = 0;
    const CallEnd end = ReadCall(fd, buffer + received, count - received, port.timeout_ms, got);
    received += got;
    if (end == CallEnd::kFailed || got == 0) return kIoFailed;
  }
  return kOk;
}

}  // namespace tavro::serial
