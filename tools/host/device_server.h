// Ports behind a serial device server: tcp://HOST:PORT (raw TCP, the line
// settings are the server's own) and rfc2217://HOST:PORT (Telnet with the
// COM-PORT-OPTION, the line's settings put on the server's serial port).
//
// The module opens ports by name and knows nothing of sockets, so such a
// port reaches it as a pseudo-terminal: one event-loop thread per process
// relays every such line between its pseudo-terminal and its connection.
// A connection that ends hangs the pseudo-terminal up, and the driver's next
// command finds its port gone, as with an unplugged adapter.
#pragma once

#include <tavro/host.hpp>

#include <chrono>
#include <memory>
#include <string>

namespace tavro::host {

struct RelayState;

class RelayedPort {
 public:
  // Connects within `connect_timeout` (every address the host name has, in
  // turn), sets the server's line up for rfc2217://, and relays from then
  // on. kSetup for a malformed name; kPortUnavailable with the cause when
  // the server cannot be had.
  static Result<std::unique_ptr<RelayedPort>> Open(const std::string& port, const SerialSettings& settings,
                                                   std::chrono::milliseconds connect_timeout);
  ~RelayedPort();
  RelayedPort(const RelayedPort&) = delete;
  RelayedPort& operator=(const RelayedPort&) = delete;

  // The pseudo-terminal the driver opens.
  const std::string& pty_path() const;
  // Whether the connection has ended, and how ("connection closed by ...").
  bool lost() const;
  std::string lost_cause() const;
  DeviceServer Info() const;

 private:
  explicit RelayedPort(std::shared_ptr<RelayState> state) : state_(std::move(state)) {}
  std::shared_ptr<RelayState> state_;
};

}  // namespace tavro::host
