// Debian's ser2net, a serial device server no one here wrote, started by a
// test on a loopback port with a device of the test's (the simulator's
// pseudo-terminal) as its serial side, in raw TCP or RFC 2217 mode.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace tavro::test {

class Ser2net {
 public:
  enum class Mode { kRaw, kRfc2217 };

  // Why ser2net cannot run here, e.g. "ser2net is not installed (Debian
  // package ser2net)"; "" when it can.
  static std::string Missing();

  // Chooses a free loopback port and writes the configuration into
  // `folder`; Start() runs it.
  Ser2net(const std::string& device, Mode mode, const std::string& folder);
  ~Ser2net();  // kills it
  Ser2net(const Ser2net&) = delete;
  Ser2net& operator=(const Ser2net&) = delete;

  // Starts it (again, on the same port) and waits until it takes connections.
  bool Start(std::string* error);
  // SIGKILL: connections end without a word, as when a box loses power.
  void Kill();

  uint16_t port() const { return port_; }
  // The port name a Line or tavro takes: tcp://127.0.0.1:P or rfc2217://127.0.0.1:P.
  std::string url() const;

 private:
  Mode mode_;
  std::string config_path_;
  std::string log_path_;
  std::string pid_path_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// A loopback TCP port that was free a moment ago.
uint16_t FreeLoopbackPort();

}  // namespace tavro::test
