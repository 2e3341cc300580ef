#include "testsupport/ser2net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace tavro::test {
namespace {

constexpr char kProgram[] = "/usr/sbin/ser2net";

bool Accepts(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (connected) {
    // ser2net takes the next client only once it has closed this one's
    // side: wait for that, so that the test's first connection is served.
    shutdown(fd, SHUT_WR);
    pollfd entry{fd, POLLIN, 0};
    char bytes[256];
    while (poll(&entry, 1, 2000) > 0 && read(fd, bytes, sizeof bytes) > 0) {
    }
  }
  close(fd);
  return connected;
}

}  // namespace

uint16_t FreeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

std::string Ser2net::Missing() {
  if (access(kProgram, X_OK) != 0) return "ser2net is not installed (Debian package ser2net)";
  return "";
}

Ser2net::Ser2net(const std::string& device, Mode mode, const std::string& folder)
    : mode_(mode),
      config_path_(folder + "/ser2net.yaml"),
      log_path_(folder + "/ser2net.log"),
      pid_path_(folder + "/ser2net.pid"),
      port_(FreeLoopbackPort()) {
  const std::string accepter =
      std::string(mode == Mode::kRfc2217 ? "telnet(rfc2217),tcp" : "tcp") + ",127.0.0.1," + std::to_string(port_);
  std::ofstream config(config_path_);
  // The device's own settings are what a raw port keeps; "local": a
  // pseudo-terminal has no modem lines to watch.
  config << "connection: &plc\n"
         << "  accepter: " << accepter << "\n"
         << "  connector: serialdev," << device << ",9600n82,local\n";
}

Ser2net::~Ser2net() { Kill(); }

bool Ser2net::Start(std::string* error) {
  Kill();
  pid_ = fork();
  if (pid_ == 0) {
    const int log = open(log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    dup2(log, 1);
    dup2(log, 2);
    // -d: in the foreground, logging to stderr; -u: no UUCP lock files left
    // behind by a kill (the driver locks its port with flock).
    execl(kProgram, kProgram, "-d", "-u", "-c", config_path_.c_str(), "-P", pid_path_.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < give_up) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      *error = "ser2net ended at start (see " + log_path_ + ")";
      return false;
    }
    if (Accepts(port_)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  *error = "ser2net took no connection on port " + std::to_string(port_) + " within 20 s (see " + log_path_ + ")";
  return false;
}

void Ser2net::Kill() {
  if (pid_ < 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::string Ser2net::url() const {
  return std::string(mode_ == Mode::kRfc2217 ? "rfc2217://" : "tcp://") + "127.0.0.1:" + std::to_string(port_);
}

}  // namespace tavro::test
