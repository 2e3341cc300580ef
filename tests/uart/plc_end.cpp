// uart_plc_end: the simulated PLC on the host's end of the guest's serial
// line. QEMU connects the guest's port to a unix socket; this program listens
// on it, runs the simulator on a pseudo-terminal and carries the bytes
// between the two until the guest's side goes away.
//
//   uart_plc_end SOCKET
//
// Prints "listening on SOCKET" once QEMU may connect, and the simulator's
// counters at the end. Exit status 0 when the line ended normally.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "plc_setup.h"
#include "sim/simulator.h"

namespace {

int Fail(const std::string& message) {
  std::fprintf(stderr, "uart_plc_end: %s\n", message.c_str());
  return 1;
}

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

// Writes all of `count` bytes; false when the descriptor failed.
bool WriteAll(int fd, const uint8_t* bytes, ssize_t count) {
  while (count > 0) {
    const ssize_t n = ::write(fd, bytes, static_cast<size_t>(count));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    count -= n;
  }
  return true;
}

int Listen(const std::string& path, std::string& error) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    error = "socket path too long: " + path;
    return -1;
  }
  path.copy(address.sun_path, path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = Errno("socket");
    return -1;
  }
  ::unlink(path.c_str());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0) {
    error = Errno(path);
    ::close(fd);
    return -1;
  }
  return fd;
}

// Carries bytes both ways until the guest's end closes. False when the
// simulator's end failed first.
bool Relay(int guest, int plc) {
  pollfd ends[2] = {{guest, POLLIN, 0}, {plc, POLLIN, 0}};
  uint8_t buffer[4096];
  for (;;) {
    if (::poll(ends, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    for (int i = 0; i < 2; ++i) {
      if (ends[i].revents == 0) continue;
      const ssize_t n = ::read(ends[i].fd, buffer, sizeof buffer);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return i == 0;
      if (!WriteAll(ends[1 - i].fd, buffer, n)) return i == 1;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: uart_plc_end SOCKET\n");
    return 2;
  }
  const std::string socket_path = argv[1];

  tavro::sim::Options options;
  options.model = tavro::sim::Model::kPs306;
  tavro::sim::Simulator plc(options);
  std::string error;
  for (const auto& preset : tavro::uart::kPresets) {
    if (!plc.SetOperand(std::string(preset.operand) + "=" + std::to_string(preset.value), &error)) return Fail(error);
  }
  if (!plc.Start(&error)) return Fail(error);

  const int line = ::open(plc.port_path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (line < 0) return Fail(Errno(plc.port_path()));
  termios raw{};
  if (::tcgetattr(line, &raw) != 0) return Fail(Errno(plc.port_path()));
  cfmakeraw(&raw);
  if (::tcsetattr(line, TCSANOW, &raw) != 0) return Fail(Errno(plc.port_path()));

  const int listener = Listen(socket_path, error);
  if (listener < 0) return Fail(error);
  std::printf("listening on %s\n", socket_path.c_str());
  std::fflush(stdout);

  const int guest = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (guest < 0) return Fail(Errno("accept"));
  ::close(listener);
  ::unlink(socket_path.c_str());
  const bool ended_by_guest = Relay(guest, line);

  const tavro::sim::Counters c = plc.counters();
  std::printf("PLC end: %llu read requests, %llu write requests, %llu data telegrams, %llu with a bad block check\n",
              static_cast<unsigned long long>(c.read_requests), static_cast<unsigned long long>(c.write_requests),
              static_cast<unsigned long long>(c.data_telegrams), static_cast<unsigned long long>(c.bad_telegrams));
  plc.Stop();
  return ended_by_guest ? 0 : Fail("the simulator's end of the line failed");
}
