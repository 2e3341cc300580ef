// The gateway's configuration: one TOML file read into plain records.
#pragma once

#include <tavro/host.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tavro::gateway {

struct TlsConfig {
  std::string ca_file;    // the CA that signed the broker's certificate
  std::string cert_file;  // optional client certificate and its key
  std::string key_file;
};

struct BrokerConfig {
  std::string host = "localhost";
  int port = 1883;        // 8883 with TLS unless given
  std::string client_id;  // "": tavro-gateway-HOST-PREFIX
  std::string user;
  std::string password;  // from `password` or the first line of `password_file`
  std::optional<TlsConfig> tls;
  int qos = 1;
  std::string prefix = "tavro";
  std::chrono::seconds keepalive{30};
  std::chrono::seconds reconnect_max{30};  // the longest wait between two attempts to connect
  // MQTT 5 (protocol = "5"), or 3.1.1 for brokers without it: then a retained
  // set that arrives while connected cannot be told from a fresh one, and a
  // message the broker refuses cannot be seen.
  bool mqtt5 = true;
};

// The status page and metrics, served over HTTP (or HTTPS with `tls`).
struct HttpConfig {
  std::string address = "127.0.0.1";  // what `listen` names, without brackets around IPv6
  int port = 8080;
  std::string user;       // with a password: every request needs basic authentication
  std::string password;   // from `password` or the first line of `password_file`
  std::string cert_file;  // both set: HTTPS
  std::string key_file;
};

struct PointConfig {
  std::string name;
  host::Point point;
  std::chrono::milliseconds period{1000};  // 0: as often as the line allows
  double deadband = 0;                     // a value is published when it moved by more than this
  bool writable = false;
};

struct LineConfig {
  std::string name;
  host::LineConfig line;                // port, model, serial settings, time-out
  std::chrono::seconds reopen_max{30};  // the longest wait between two attempts to reopen a line that is down
  std::vector<PointConfig> points;
};

struct GatewayConfig {
  std::string file;  // where it was read from
  BrokerConfig broker;
  std::chrono::seconds heartbeat{60};        // every value is published at least this often
  std::chrono::seconds status_interval{10};  // each line's status at least this often
  std::string module_path;                   // "": the module beside the executable
  std::optional<HttpConfig> http;            // none: no HTTP output
  std::vector<LineConfig> lines;
};

// The configuration, or every error found, each naming the file, the line
// and column, and the key: "gw.toml:14:8: line.point.type: unknown type ...".
// Relative paths in the file (module, certificates, password file) are taken
// from the file's folder. Every operand is checked by the driver, so the
// module is loaded; `module_override` replaces the file's `module`.
struct LoadedConfig {
  std::optional<GatewayConfig> config;
  std::vector<std::string> errors;
};
LoadedConfig LoadConfig(const std::string& path, const std::string& module_override = "");

}  // namespace tavro::gateway
