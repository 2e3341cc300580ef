#include "cli/relay.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "cli/exit_codes.h"
#include "cli/line_speed.h"

namespace tavro::cli {
namespace {

constexpr uint8_t kLead = 0x0C;

struct StandardRate {
  uint32_t baud;
  speed_t code;
};
constexpr StandardRate kRates[] = {{50, B50},       {75, B75},       {110, B110},     {134, B134},
                                   {150, B150},     {200, B200},     {300, B300},     {600, B600},
                                   {1200, B1200},   {1800, B1800},   {2400, B2400},   {4800, B4800},
                                   {9600, B9600},   {19200, B19200}, {38400, B38400}, {57600, B57600}};

bool Configure(int fd, const LineSettings& settings, std::string& error) {
  termios line{};
  if (tcgetattr(fd, &line) != 0) {
    error = std::strerror(errno);
    return false;
  }
  cfmakeraw(&line);
  line.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  line.c_iflag |= INPCK;
  line.c_cflag |= CLOCAL | CREAD;
  line.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | PARENB | PARODD | CMSPAR | CRTSCTS);
  switch (settings.data_bits & 0xFF) {
    case 5: line.c_cflag |= CS5; break;
    case 6: line.c_cflag |= CS6; break;
    case 7: line.c_cflag |= CS7; break;
    default: line.c_cflag |= CS8; break;
  }
  if ((settings.stop_bits & 0xFF) != 0) line.c_cflag |= CSTOPB;
  switch (settings.parity & 0xFF) {
    case 1: line.c_cflag |= PARENB | PARODD; break;
    case 2: line.c_cflag |= PARENB; break;
    case 3: line.c_cflag |= PARENB | PARODD | CMSPAR; break;
    case 4: line.c_cflag |= PARENB | CMSPAR; break;
    default: break;
  }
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
  // DTR and RTS on, as the driver sets them; a device without modem lines
  // simply has none to set.
  int lines = TIOCM_DTR | TIOCM_RTS;
  ioctl(fd, TIOCMBIS, &lines);
  return true;
}

// Writes everything, waiting while a non-blocking descriptor is full.
bool WriteAll(int fd, const uint8_t* bytes, size_t count) {
  while (count > 0) {
    const ssize_t written = write(fd, bytes, count);
    if (written > 0) {
      bytes += written;
      count -= static_cast<size_t>(written);
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && errno != EAGAIN) return false;
    pollfd wait{fd, POLLOUT, 0};
    if (poll(&wait, 1, 1000) <= 0) return false;
  }
  return true;
}

// Cuts the byte stream of both directions into telegrams. The length of a
// telegram to the PLC follows from its first bytes, that of a reply from the
// request it answers; anything else ends at a change of direction or a gap.
class Splitter {
 public:
  explicit Splitter(TelegramTrace& trace) : trace_(trace) {}

  void Feed(Direction direction, const uint8_t* bytes, size_t count, double now) {
    if (!pending_.empty() && direction != direction_) Emit();
    direction_ = direction;
    for (size_t i = 0; i < count; ++i) {
      // Bytes ahead of an expected response are noise, shown on their own.
      if (direction == Direction::kFromPlc && reply_length_ > 1 && bytes[i] == kLead && !pending_.empty() &&
          pending_.front() != kLead) {
        Emit();
      }
      if (pending_.empty()) started_ = now;
      pending_.push_back(bytes[i]);
      last_ = now;
      const size_t expected = Expected();
      if (expected != 0 && pending_.size() == expected) Emit();
    }
  }

  // Time until a pending piece counts as ended by silence; -1 when none.
  int WaitMs(double now, double gap_s) const {
    if (pending_.empty()) return -1;
    const double left = last_ + gap_s - now;
    return left <= 0 ? 0 : static_cast<int>(left * 1000) + 1;
  }

  void EndIfSilent(double now, double gap_s) {
    if (!pending_.empty() && now - last_ >= gap_s) Emit();
  }

 private:
  size_t Expected() const {
    if (direction_ == Direction::kToPlc) return RequestLength(pending_);
    if (reply_length_ == 1) return 1;
    return pending_.front() == kLead ? reply_length_ : 0;
  }

  void Emit() {
    if (direction_ == Direction::kToPlc) reply_length_ = ReplyLength(pending_);
    trace_.Print(started_, direction_, pending_);
    pending_.clear();
  }

  TelegramTrace& trace_;
  Direction direction_ = Direction::kToPlc;
  std::vector<uint8_t> pending_;
  size_t reply_length_ = 0;
  double started_ = 0;
  double last_ = 0;
};

}  // namespace

int OpenLine(const std::string& device, const LineSettings& settings, std::string& error) {
  const int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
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

std::unique_ptr<PortRelay> PortRelay::Start(const std::string& device, const LineSettings& settings,
                                            TelegramTrace& trace) {
  std::unique_ptr<PortRelay> relay(new PortRelay(trace));
  std::string error;
  relay->device_path_ = device;
  relay->device_ = OpenLine(device, settings, error);
  if (relay->device_ < 0) throw Failure{kExitLineFailure, "cannot open port " + device + ": " + error};
  relay->pty_ = sim::PtyPair::Open(&error);
  if (!relay->pty_.is_open()) throw Failure{kExitCannotRun, "cannot relay port " + device + ": " + error};
  if (pipe2(relay->stop_, O_CLOEXEC) != 0) {
    throw Failure{kExitCannotRun, std::string("cannot relay port: ") + std::strerror(errno)};
  }
  // Three character times of silence end a telegram, and never less than 20 ms.
  const double character_s = 11.0 / std::max<uint16_t>(settings.baud, 1);
  relay->gap_s_ = std::max(0.02, 3 * character_s);
  const int master = relay->pty_.master();
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  relay->thread_ = std::thread([r = relay.get()] { r->Run(); });
  return relay;
}

PortRelay::~PortRelay() {
  if (thread_.joinable()) {
    const uint8_t stop = 1;
    if (write(stop_[1], &stop, 1) < 0) {
      // The pipe cannot be full or closed here; join regardless.
    }
    thread_.join();
  }
  for (int fd : stop_) {
    if (fd >= 0) close(fd);
  }
  if (device_ >= 0) close(device_);
}

void PortRelay::Run() {
  Splitter splitter(trace_);
  const int master = pty_.master();
  uint8_t buffer[512];
  while (true) {
    pollfd fds[3] = {{stop_[0], POLLIN, 0}, {master, POLLIN, 0}, {device_, POLLIN, 0}};
    const int ready = poll(fds, 3, splitter.WaitMs(MonotonicSeconds(), gap_s_));
    if (ready < 0 && errno != EINTR) break;
    const double now = MonotonicSeconds();
    splitter.EndIfSilent(now, gap_s_);
    if (ready <= 0) continue;
    if (fds[0].revents != 0) break;
    if ((fds[1].revents & POLLIN) != 0) {
      const ssize_t got = read(master, buffer, sizeof buffer);
      if (got > 0) {
        splitter.Feed(Direction::kToPlc, buffer, static_cast<size_t>(got), now);
        if (!WriteAll(device_, buffer, static_cast<size_t>(got))) {
          std::fprintf(stderr, "tavro: port %s: writing failed: %s\n", device_path_.c_str(), std::strerror(errno));
        }
      }
    }
    if ((fds[2].revents & POLLIN) != 0) {
      const ssize_t got = read(device_, buffer, sizeof buffer);
      if (got > 0) {
        splitter.Feed(Direction::kFromPlc, buffer, static_cast<size_t>(got), now);
        WriteAll(master, buffer, static_cast<size_t>(got));
        continue;
      }
    }
    if ((fds[2].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
      // The device is gone: hang up the driver's side too, so that it fails
      // at once instead of waiting out its time-outs.
      std::fprintf(stderr, "tavro: port %s: the device hung up\n", device_path_.c_str());
      pty_.CloseMaster();
      break;
    }
  }
}

}  // namespace tavro::cli
