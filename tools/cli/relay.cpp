#include "cli/relay.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <span>

#include "cli/exit_codes.h"
#include "cli/port_check.h"
#include "cli/serial_settings.h"
#include "cli/trace.h"
#include "line/device.h"
#include "line/splitter.h"
#include "line/trace_time.h"

namespace tavro::cli {
namespace {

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

}  // namespace

std::unique_ptr<PortRelay> PortRelay::Open(const std::string& device, const LineSettings& settings) {
  std::unique_ptr<PortRelay> relay(new PortRelay());
  std::string error;
  relay->device_path_ = device;
  relay->device_ = line::OpenDevice(device, HostSettings(settings), error);
  if (relay->device_ < 0) {
    throw Failure{kExitLineFailure, "cannot open port " + device + ": " + PortProblem(device, settings)};
  }
  relay->pty_ = line::PtyPair::Open(&error);
  if (!relay->pty_.is_open()) throw Failure{kExitCannotRun, "cannot relay port " + device + ": " + error};
  if (pipe2(relay->stop_, O_CLOEXEC) != 0) {
    throw Failure{kExitCannotRun, std::string("cannot relay port: ") + std::strerror(errno)};
  }
  relay->gap_s_ = line::TelegramSplitter::GapFor(settings.baud);
  const int master = relay->pty_.master();
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  return relay;
}

void PortRelay::Start(line::TelegramSplitter::Sink sink) {
  sink_ = std::move(sink);
  thread_ = std::thread([this] { Run(); });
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
  line::TelegramSplitter splitter(gap_s_, sink_);
  const int master = pty_.master();
  uint8_t buffer[512];
  while (true) {
    pollfd fds[3] = {{stop_[0], POLLIN, 0}, {master, POLLIN, 0}, {device_, POLLIN, 0}};
    const int ready = poll(fds, 3, splitter.WaitMs(line::MonotonicSeconds()));
    if (ready < 0 && errno != EINTR) break;
    const double now = line::MonotonicSeconds();
    splitter.EndIfSilent(now);
    if (ready <= 0) continue;
    if (fds[0].revents != 0) break;
    if ((fds[1].revents & POLLIN) != 0) {
      const ssize_t got = read(master, buffer, sizeof buffer);
      if (got > 0) {
        splitter.Feed(line::Direction::kToPlc, std::span(buffer, static_cast<size_t>(got)), now);
        if (!WriteAll(device_, buffer, static_cast<size_t>(got))) {
          std::fprintf(stderr, "tavro: port %s: writing failed: %s\n", device_path_.c_str(), std::strerror(errno));
        }
      }
    }
    if ((fds[2].revents & POLLIN) != 0) {
      const ssize_t got = read(device_, buffer, sizeof buffer);
      if (got > 0) {
        splitter.Feed(line::Direction::kFromPlc, std::span(buffer, static_cast<size_t>(got)), now);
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
  // A piece still waiting for its silence when the session ends.
  splitter.Flush();
}

}  // namespace tavro::cli
