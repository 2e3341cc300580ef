// uart_guest_exit STATUS: ends the test guest and hands STATUS (0-255) to
// the host through QEMU's isa-debug-exit device, whose exit code is then
// STATUS * 2 + 1. Where that device is missing, the guest powers off, which
// the host reads as a guest that did not report.
#include <sys/io.h>
#include <sys/reboot.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {
// The port run-guest.sh gives the device (-device isa-debug-exit,iobase=0xf4).
constexpr unsigned short kDebugExitPort = 0xf4;
}  // namespace

int main(int argc, char** argv) {
  char* end = nullptr;
  const long status = argc == 2 ? std::strtol(argv[1], &end, 10) : -1;
  if (argc != 2 || *end != '\0' || status < 0 || status > 255) {
    std::fprintf(stderr, "usage: uart_guest_exit STATUS (0-255)\n");
    return 2;
  }
  ::sync();
  if (::ioperm(kDebugExitPort, 1, 1) == 0) outb(static_cast<unsigned char>(status), kDebugExitPort);
  std::fprintf(stderr, "uart_guest_exit: no isa-debug-exit device at 0x%x, powering off\n", kDebugExitPort);
  ::reboot(RB_POWER_OFF);
  return 1;
}
