#include "line/pty.h"

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace tavro::line {

PtyPair::~PtyPair() { Close(); }

PtyPair::PtyPair(PtyPair&& other) noexcept
    : master_(std::exchange(other.master_, -1)),
      keepalive_(std::exchange(other.keepalive_, -1)),
      slave_path_(std::move(other.slave_path_)) {}

PtyPair& PtyPair::operator=(PtyPair&& other) noexcept {
  if (this != &other) {
    Close();
    master_ = std::exchange(other.master_, -1);
    keepalive_ = std::exchange(other.keepalive_, -1);
    slave_path_ = std::move(other.slave_path_);
  }
  return *this;
}

PtyPair PtyPair::Open(std::string* error) {
  PtyPair pair;
  int master = -1;
  int slave = -1;
  char name[128] = {};
  termios raw{};
  cfmakeraw(&raw);
  cfsetspeed(&raw, B9600);
  if (openpty(&master, &slave, name, &raw, nullptr) != 0) {
    if (error != nullptr) *error = std::string("openpty: ") + std::strerror(errno);
    return pair;
  }
  fcntl(master, F_SETFD, FD_CLOEXEC);
  fcntl(slave, F_SETFD, FD_CLOEXEC);
  pair.master_ = master;
  pair.keepalive_ = slave;
  pair.slave_path_ = name;
  return pair;
}

void PtyPair::CloseMaster() {
  if (master_ >= 0) ::close(master_);
  master_ = -1;
}

void PtyPair::CloseKeepalive() {
  if (keepalive_ >= 0) ::close(keepalive_);
  keepalive_ = -1;
}

void PtyPair::Close() {
  CloseKeepalive();
  CloseMaster();
}

}  // namespace tavro::line
