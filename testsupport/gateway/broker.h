// A real MQTT broker for tests: Debian's mosquitto on free loopback ports,
// with a configuration generated for the test (users, ACL, TLS).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "testsupport/tool_run.h"
#include "testsupport/gateway/certificates.h"

namespace tavro::testing {

// Whether Debian's mosquitto broker binary is there (/usr/sbin/mosquitto or on
// PATH); when not, `why` says so, for
//   GTEST_SKIP() << "mosquitto not installed: " << why;
bool BrokerAvailable(std::string* why);

struct BrokerUser {
  std::string name{}, password{};
};

struct BrokerOptions {
  std::vector<BrokerUser> users{};   // non-empty: allow_anonymous false, a password file made with mosquitto_passwd
  std::string acl{};                 // non-empty: written to an acl_file and used (mosquitto ACL syntax)
  bool tls = false;                  // also a TLS listener on a second free port, with certificates from Certificates
  bool require_certificate = false;  // with tls: clients must present a certificate signed by the CA
};

// A mosquitto process on free loopback ports, with a generated configuration in
// its own temporary folder and its log kept there (log() returns it for failure
// messages). Stop() kills it (SIGKILL, as in "the broker was killed"); Start()
// starts it again on the same ports. The destructor stops it and removes the
// folder. The broker is killed when the thread that started it ends (and so
// when the test process is killed): construct and Start() it on the test's
// main thread. Constructor and Start() throw std::runtime_error with the log
// when the broker does not come up.
class Broker {
 public:
  explicit Broker(BrokerOptions options = {});  // starts it and waits until it accepts connections
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  int port() const { return port_; }          // plain listener
  int tls_port() const { return tls_port_; }  // TLS listener, 0 without tls
  const Certificates& certificates() const { return certificates_; }
  std::string dir() const { return dir_.path(); }
  std::string log() const;
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  void Stop();
  void Start();

 private:
  void WriteConfiguration() const;
  // One attempt on the current ports; false when the broker ended at once (a
  // port taken meanwhile), with the log in `failure`.
  bool TryStart(std::string& failure);

  BrokerOptions options_;
  test::TempFolder dir_;  // removed with everything in it after Stop
  std::string config_path_;
  std::string log_path_;
  Certificates certificates_;
  int port_ = 0;
  int tls_port_ = 0;
  pid_t pid_ = -1;
};

// A port that is free on 127.0.0.1 now; another process may take it before
// the caller binds it.
int FreeLoopbackPort();

}  // namespace tavro::testing
