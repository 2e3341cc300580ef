// The gateway's configuration: one TOML file read into plain records.
#pragma once

#include <tavro/host.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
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

// A network a client's address may come from: "192.168.1.0/24", "::1/128".
struct Network {
  int family = 0;  // AF_INET or AF_INET6
  std::array<uint8_t, 16> address{};
  int prefix_length = 0;
  std::string text;
};

struct ModbusConfig {
  std::string listen = "127.0.0.1:502";  // as written
  int family = 0;                        // AF_INET or AF_INET6
  std::array<uint8_t, 16> address{};     // the address to listen on
  int port = 502;
  std::vector<Network> allow;  // default: the loopback of the listen address's family
  bool writes = false;
  int max_connections = 32;
  std::chrono::seconds idle_timeout{60};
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
  // Where Modbus clients find it: words, bytes and 32-bit points in holding
  // registers (32-bit: two), bits in coils; neither: not served.
  std::optional<uint16_t> modbus_register;
  std::optional<uint16_t> modbus_coil;
};

struct LineConfig {
  std::string name;
  host::LineConfig line;                // port, model, serial settings, time-out
  std::chrono::seconds reopen_max{30};  // the longest wait between two attempts to reopen a line that is down
  std::optional<uint8_t> modbus_unit;   // the Modbus unit id (1-247) of its points
  std::vector<PointConfig> points;
};

struct GatewayConfig {
  std::string file;  // where it was read from
  BrokerConfig broker;
  std::chrono::seconds heartbeat{60};        // every value is published at least this often
  std::chrono::seconds status_interval{10};  // each line's status at least this often
  std::string module_path;                   // "": the module beside the executable
  std::optional<ModbusConfig> modbus;        // [modbus]: a Modbus TCP server
  std::optional<HttpConfig> http;            // none: no HTTP output
  std::vector<LineConfig> lines;
};

// The line's points by poll period: each period is polled with a plan of
// its own.
std::map<std::chrono::milliseconds, std::vector<size_t>> PointsByPeriod(const LineConfig& line);
// How the line's reads are planned: its line time, its module.
host::PlanOptions PlanOptionsFor(const LineConfig& line);

// The configuration, or every error found, each naming the file, the line
// and column, and the key: "gw.toml:14:8: line.point.type: unknown type ...".
// Relative paths in the file (module, certificates, password file) are taken
// from the file's folder. Every operand is checked by the driver, so the
// module is loaded; `module_override` replaces the file's `module`.
struct LoadedConfig {
  std::optional<GatewayConfig> config;
  std::vector<std::string> errors;
  std::vector<std::string> warnings;  // the configuration is usable, but likely not as meant
};
LoadedConfig LoadConfig(const std::string& path, const std::string& module_override = "");

}  // namespace tavro::gateway
