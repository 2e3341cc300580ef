// The driver's end of the line, done by hand: a raw descriptor on the port
// path, telegrams built byte by byte, replies collected with a deadline.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace tavro::test {

using Bytes = std::vector<uint8_t>;

// The telegram with its block check appended.
inline Bytes WithCheck(Bytes frame) {
  uint8_t check = 0;
  for (size_t i = 1; i < frame.size(); ++i) check ^= frame[i];
  frame.push_back(check);
  return frame;
}

inline Bytes Request(uint8_t code, uint8_t kind, uint16_t start, uint16_t end) {
  return WithCheck({0x0C, code, kind, static_cast<uint8_t>(start >> 8), static_cast<uint8_t>(start),
                    static_cast<uint8_t>(end >> 8), static_cast<uint8_t>(end)});
}
inline Bytes ReadRequest(uint8_t code, uint16_t start, uint16_t end) { return Request(code, 0x82, start, end); }
inline Bytes WriteRequest(uint8_t code, uint16_t start, uint16_t end) { return Request(code, 0x83, start, end); }
inline Bytes DataTelegram(uint8_t code, const Bytes& data) {
  Bytes frame{0x0C, code, 0x14, static_cast<uint8_t>(data.size())};
  frame.insert(frame.end(), data.begin(), data.end());
  return WithCheck(frame);
}

class LineClient {
 public:
  explicit LineClient(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ >= 0) {
      termios t{};
      tcgetattr(fd_, &t);
      cfmakeraw(&t);
      tcsetattr(fd_, TCSANOW, &t);
    }
  }
  ~LineClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  LineClient(const LineClient&) = delete;
  LineClient& operator=(const LineClient&) = delete;

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  bool Send(const Bytes& bytes) {
    return ::write(fd_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }

  // Everything that arrives until `quiet_ms` pass without a byte, or until
  // `limit` bytes have come.
  Bytes Collect(int quiet_ms, size_t limit = 1000) { return Collect(quiet_ms, quiet_ms, limit); }

  // As above, but the first byte may take up to `first_ms`: on a loaded
  // machine the simulator's thread can be slow to answer, and a reply cut off
  // by an impatient test would look like a truncated one.
  Bytes Collect(int first_ms, int quiet_ms, size_t limit) {
    Bytes bytes;
    while (bytes.size() < limit) {
      pollfd entry{fd_, POLLIN, 0};
      if (::poll(&entry, 1, bytes.empty() ? first_ms : quiet_ms) <= 0) break;
      uint8_t chunk[256];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) break;
      bytes.insert(bytes.end(), chunk, chunk + n);
    }
    return bytes;
  }

  // One exchange: the telegram out, the reply in (none: after `first_ms`).
  Bytes Exchange(const Bytes& telegram, int quiet_ms = 150, int first_ms = 1000) {
    if (!Send(telegram)) return {};
    return Collect(first_ms, quiet_ms, 1000);
  }

 private:
  int fd_ = -1;
};

}  // namespace tavro::test
