#include "gateway/config.h"

#include "gateway/payload.h"
#include "gateway/http/http_output.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <toml++/toml.h>

namespace tavro::gateway {
namespace {

namespace fs = std::filesystem;

bool IsTopicName(const std::string& name) {
  if (name.empty()) return false;
  for (const char c : name) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.')) return false;
  }
  return true;
}

bool IsPrefix(const std::string& prefix) {
  if (prefix.empty() || prefix.front() == '/' || prefix.back() == '/') return false;
  if (prefix.find("//") != std::string::npos) return false;
  return prefix.find_first_of("+#") == std::string::npos;
}

// The first control character in `text` as \xNN, "" when there is none.
std::string ControlCharacter(const std::string& text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      char shown[8];
      std::snprintf(shown, sizeof shown, "\\x%02x", byte);
      return shown;
    }
  }
  return "";
}

// Why a broker would not take `prefix` for the gateway's topics; "" when it would.
std::string PrefixFault(const std::string& prefix) {
  if (!IsPrefix(prefix)) return "topic levels joined by /, none empty, no + or #";
  if (prefix.front() == '$') return "topics starting with $ belong to the broker, which takes no messages there";
  if (const std::string c = ControlCharacter(prefix); !c.empty()) {
    return "it holds the control character " + c + ", which brokers refuse in topics";
  }
  return "";
}

// Collects the errors of one file, each with its place and key.
class Reader {
 public:
  explicit Reader(std::string file) : file_(std::move(file)), folder_(fs::path(file_).parent_path()) {}

  void Error(const toml::source_region& where, const std::string& key, const std::string& message) {
    std::ostringstream text;
    text << file_ << ":" << where.begin.line << ":" << where.begin.column << ": " << key << ": " << message;
    errors_.push_back(text.str());
  }

  void Warning(const toml::source_region& where, const std::string& key, const std::string& message) {
    std::ostringstream text;
    text << file_ << ":" << where.begin.line << ":" << where.begin.column << ": " << key << ": " << message;
    warnings_.push_back(text.str());
  }

  // Every key of `table` must be one of `known`.
  void OnlyKnown(const toml::table& table, const std::string& path, std::initializer_list<const char*> known) {
    for (auto&& [key, node] : table) {
      bool found = false;
      for (const char* name : known) found = found || key.str() == name;
      if (!found) {
        std::string names;
        for (const char* name : known) names += std::string(names.empty() ? "" : ", ") + name;
        Error(key.source(), Join(path, std::string(key.str())), "unknown key (known: " + names + ")");
      }
    }
  }

  static std::string Join(const std::string& path, const std::string& key) {
    return path.empty() ? key : path + "." + key;
  }

  bool Text(const toml::table& table, const std::string& path, const char* key, std::string& out) {
    const toml::node* node = table.get(key);
    if (node == nullptr) return false;
    if (!node->is_string()) {
      Error(node->source(), Join(path, key), "must be text in quotes");
      return false;
    }
    out = node->as_string()->get();
    return true;
  }

  bool Integer(const toml::table& table, const std::string& path, const char* key, int64_t low, int64_t high,
               int64_t& out) {
    const toml::node* node = table.get(key);
    if (node == nullptr) return false;
    if (!node->is_integer()) {
      Error(node->source(), Join(path, key), "must be a whole number");
      return false;
    }
    const int64_t value = node->as_integer()->get();
    if (value < low || value > high) {
      Error(node->source(), Join(path, key),
            std::to_string(value) + " out of range (" + std::to_string(low) + " to " + std::to_string(high) + ")");
      return false;
    }
    out = value;
    return true;
  }

  bool Number(const toml::table& table, const std::string& path, const char* key, double low, double high,
              double& out) {
    const toml::node* node = table.get(key);
    if (node == nullptr) return false;
    double value;
    if (node->is_integer()) {
      value = static_cast<double>(node->as_integer()->get());
    } else if (node->is_floating_point()) {
      value = node->as_floating_point()->get();
    } else {
      Error(node->source(), Join(path, key), "must be a number");
      return false;
    }
    if (!std::isfinite(value) || value < low || value > high) {
      std::ostringstream range;
      range << value << " out of range (" << low << " to " << high << ")";
      Error(node->source(), Join(path, key), range.str());
      return false;
    }
    out = value;
    return true;
  }

  bool Flag(const toml::table& table, const std::string& path, const char* key, bool& out) {
    const toml::node* node = table.get(key);
    if (node == nullptr) return false;
    if (!node->is_boolean()) {
      Error(node->source(), Join(path, key), "must be true or false");
      return false;
    }
    out = node->as_boolean()->get();
    return true;
  }

  // A file named in the configuration: relative to the file's folder; it must be readable.
  bool File(const toml::table& table, const std::string& path, const char* key, std::string& out) {
    std::string name;
    if (!Text(table, path, key, name)) return false;
    if (name.empty()) {
      Error(table.get(key)->source(), Join(path, key), "empty file name");
      return false;
    }
    out = Resolve(name);
    if (access(out.c_str(), R_OK) != 0) {
      Error(table.get(key)->source(), Join(path, key), "cannot read " + out + ": " + std::strerror(errno));
      return false;
    }
    return true;
  }

  std::string Resolve(const std::string& name) const {
    return fs::path(name).is_absolute() ? name : (folder_ / name).lexically_normal().string();
  }

  const std::vector<std::string>& errors() const { return errors_; }
  const std::vector<std::string>& warnings() const { return warnings_; }

 private:
  std::string file_;
  fs::path folder_;
  std::vector<std::string> errors_;
  std::vector<std::string> warnings_;
};

const toml::table* SubTable(Reader& reader, const toml::table& table, const std::string& path, const char* key) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return nullptr;
  if (!node->is_table()) {
    reader.Error(node->source(), Reader::Join(path, key), "must be a table ([" + Reader::Join(path, key) + "])");
    return nullptr;
  }
  return node->as_table();
}

void ReadBroker(Reader& r, const toml::table& t, BrokerConfig& broker) {
  const std::string path = "broker";
  r.OnlyKnown(t, path,
              {"host", "port", "client_id", "user", "password", "password_file", "qos", "prefix", "keepalive",
               "reconnect_max", "tls", "protocol"});
  r.Text(t, path, "host", broker.host);
  if (broker.host.empty()) r.Error(t.get("host")->source(), "broker.host", "empty host name");
  r.Text(t, path, "client_id", broker.client_id);
  r.Text(t, path, "user", broker.user);
  const bool has_password = r.Text(t, path, "password", broker.password);
  std::string password_file;
  if (r.File(t, path, "password_file", password_file)) {
    if (has_password) {
      r.Error(t.get("password_file")->source(), "broker.password_file", "give either password or password_file");
    }
    std::ifstream in(password_file);
    std::getline(in, broker.password);
    if (!broker.password.empty() && broker.password.back() == '\r') broker.password.pop_back();
  }
  if (!broker.password.empty() && broker.user.empty()) {
    r.Error(t.source(), "broker.user", "a password needs a user name");
  }
  int64_t number = 0;
  if (r.Integer(t, path, "qos", 0, 2, number)) broker.qos = static_cast<int>(number);
  if (r.Text(t, path, "prefix", broker.prefix)) {
    if (const std::string fault = PrefixFault(broker.prefix); !fault.empty()) {
      r.Error(t.get("prefix")->source(), "broker.prefix",
              "\"" + Excerpt(broker.prefix, 256) + "\" is no topic prefix (" + fault + ")");
    }
  }
  if (!broker.client_id.empty() && !ControlCharacter(broker.client_id).empty()) {
    r.Error(t.get("client_id")->source(), "broker.client_id",
            "it holds the control character " + ControlCharacter(broker.client_id) + ", which brokers refuse");
  }
  std::string protocol;
  if (r.Text(t, path, "protocol", protocol)) {
    if (protocol == "5" || protocol == "3.1.1") {
      broker.mqtt5 = protocol == "5";
    } else {
      r.Error(t.get("protocol")->source(), "broker.protocol",
              "unknown MQTT protocol \"" + Excerpt(protocol) + "\" (5, or 3.1.1 for brokers without MQTT 5)");
    }
  }
  if (r.Integer(t, path, "keepalive", 5, 3600, number)) broker.keepalive = std::chrono::seconds(number);
  if (r.Integer(t, path, "reconnect_max", 1, 3600, number)) broker.reconnect_max = std::chrono::seconds(number);
  if (const toml::table* tls = SubTable(r, t, path, "tls")) {
    TlsConfig config;
    r.OnlyKnown(*tls, "broker.tls", {"ca_file", "cert_file", "key_file"});
    if (!r.File(*tls, "broker.tls", "ca_file", config.ca_file) && tls->get("ca_file") == nullptr) {
      r.Error(tls->source(), "broker.tls.ca_file", "missing: the CA file that signed the broker's certificate");
    }
    r.File(*tls, "broker.tls", "cert_file", config.cert_file);
    r.File(*tls, "broker.tls", "key_file", config.key_file);
    if ((tls->get("cert_file") != nullptr) != (tls->get("key_file") != nullptr)) {
      r.Error(tls->source(), "broker.tls", "a client certificate needs both cert_file and key_file");
    }
    broker.tls = config;
    broker.port = 8883;
  }
  if (r.Integer(t, path, "port", 1, 65535, number)) broker.port = static_cast<int>(number);
}

// "127.0.0.1:8080", "[::1]:8080", "0.0.0.0:80".
bool SplitListen(const std::string& listen, std::string& address, int& port) {
  const size_t colon = listen.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == listen.size()) return false;
  address = listen.substr(0, colon);
  if (address.front() == '[') {
    if (address.size() < 3 || address.back() != ']') return false;
    address = address.substr(1, address.size() - 2);
  } else if (address.find(':') != std::string::npos) {
    return false;  // an IPv6 address needs its brackets
  }
  const std::string digits = listen.substr(colon + 1);
  if (digits.size() > 5 || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  port = std::stoi(digits);
  if (port < 1 || port > 65535) return false;
  in6_addr ignored6;
  in_addr ignored4;
  return inet_pton(AF_INET, address.c_str(), &ignored4) == 1 || inet_pton(AF_INET6, address.c_str(), &ignored6) == 1;
}

void ReadHttp(Reader& r, const toml::table& t, HttpConfig& http) {
  const std::string path = "http";
  r.OnlyKnown(t, path, {"listen", "user", "password", "password_file", "tls"});
  std::string listen;
  if (r.Text(t, path, "listen", listen)) {
    if (!SplitListen(listen, http.address, http.port)) {
      r.Error(t.get("listen")->source(), "http.listen",
              "\"" + Excerpt(listen) +
                  "\" is no address:port (an IP address and a port 1 to 65535: \"127.0.0.1:8080\", \"[::1]:8080\")");
    }
  } else if (t.get("listen") == nullptr) {
    r.Error(t.source(), "http.listen", "missing: the address and port to serve on, e.g. listen = \"127.0.0.1:8080\"");
  }
  r.Text(t, path, "user", http.user);
  const bool has_password = r.Text(t, path, "password", http.password);
  std::string password_file;
  if (r.File(t, path, "password_file", password_file)) {
    if (has_password)
      r.Error(t.get("password_file")->source(), "http.password_file", "give either password or password_file");
    std::ifstream in(password_file);
    std::getline(in, http.password);
    if (!http.password.empty() && http.password.back() == '\r') http.password.pop_back();
  }
  if (!http.user.empty() && http.password.empty()) {
    r.Error(t.get("user")->source(), "http.user", "a user needs a password (password or password_file)");
  }
  if (!http.password.empty() && http.user.empty()) r.Error(t.source(), "http.user", "a password needs a user name");
  if (http.user.find(':') != std::string::npos) {
    r.Error(t.get("user")->source(), "http.user", "basic authentication takes no colon in the user name");
  }
  if (const toml::table* tls = SubTable(r, t, path, "tls")) {
    r.OnlyKnown(*tls, "http.tls", {"cert_file", "key_file"});
    const bool cert = r.File(*tls, "http.tls", "cert_file", http.cert_file);
    const bool key = r.File(*tls, "http.tls", "key_file", http.key_file);
    if (tls->get("cert_file") == nullptr || tls->get("key_file") == nullptr) {
      r.Error(tls->source(), "http.tls", "HTTPS needs both cert_file and key_file");
    } else if (cert && key) {
      std::string why;
      if (!CheckServerCertificate(http.cert_file, http.key_file, why)) {
        r.Error(tls->get("cert_file")->source(), "http.tls", why);
      }
    }
  }
}

void ReadGateway(Reader& r, const toml::table& t, GatewayConfig& config) {
  const std::string path = "gateway";
  r.OnlyKnown(t, path, {"heartbeat", "status_interval", "module"});
  int64_t number = 0;
  if (r.Integer(t, path, "heartbeat", 1, 86400, number)) config.heartbeat = std::chrono::seconds(number);
  if (r.Integer(t, path, "status_interval", 1, 86400, number)) config.status_interval = std::chrono::seconds(number);
  std::string module;
  if (r.File(t, path, "module", module)) config.module_path = module;
}

bool IsWide(host::Type type) {
  return type == host::Type::kInt32 || type == host::Type::kUInt32 || type == host::Type::kFloat;
}

// "127.0.0.1", "::1" -> family and bytes.
bool ParseAddress(const std::string& text, int& family, std::array<uint8_t, 16>& bytes) {
  bytes = {};
  if (inet_pton(AF_INET, text.c_str(), bytes.data()) == 1) {
    family = AF_INET;
    return true;
  }
  if (inet_pton(AF_INET6, text.c_str(), bytes.data()) == 1) {
    family = AF_INET6;
    return true;
  }
  return false;
}

// "ADDRESS:PORT", "[V6]:PORT", or the address alone (port 502).
bool ParseListen(const std::string& text, ModbusConfig& modbus) {
  std::string address = text;
  std::optional<std::string> port;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string::npos) return false;
    address = text.substr(1, close - 1);
    const std::string rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
    }
  } else if (std::count(text.begin(), text.end(), ':') == 1) {
    const size_t colon = text.find(':');
    address = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (!ParseAddress(address, modbus.family, modbus.address)) return false;
  modbus.port = 502;
  if (port) {
    if (port->empty() || port->size() > 5 || !std::all_of(port->begin(), port->end(), ::isdigit)) return false;
    modbus.port = std::stoi(*port);
    if (modbus.port < 1 || modbus.port > 65535) return false;
  }
  return true;
}

// "10.0.0.0/8", "::1/128", or an address alone (the whole address).
std::optional<Network> ParseNetwork(const std::string& text) {
  Network network;
  network.text = text;
  const size_t slash = text.find('/');
  if (!ParseAddress(text.substr(0, slash), network.family, network.address)) return std::nullopt;
  const int bits = network.family == AF_INET ? 32 : 128;
  network.prefix_length = bits;
  if (slash != std::string::npos) {
    const std::string length = text.substr(slash + 1);
    if (length.empty() || length.size() > 3 || !std::all_of(length.begin(), length.end(), ::isdigit)) {
      return std::nullopt;
    }
    network.prefix_length = std::stoi(length);
    if (network.prefix_length > bits) return std::nullopt;
  }
  return network;
}

void ReadModbus(Reader& r, const toml::table& t, ModbusConfig& modbus) {
  const std::string path = "modbus";
  r.OnlyKnown(t, path, {"listen", "allow", "writes", "max_connections", "idle_timeout"});
  std::string listen = "127.0.0.1";
  if (r.Text(t, path, "listen", listen) && !ParseListen(listen, modbus)) {
    r.Error(
        t.get("listen")->source(), "modbus.listen",
        "\"" + Excerpt(listen) + "\" is no address to listen on (ADDRESS:PORT, [IPV6]:PORT, or ADDRESS for port 502)");
  } else if (t.get("listen") == nullptr) {
    ParseListen(listen, modbus);
  }
  modbus.listen = listen;
  if (const toml::node* allow = t.get("allow")) {
    if (!allow->is_array()) {
      r.Error(allow->source(), "modbus.allow", "must be a list of networks, e.g. [\"127.0.0.1/32\"]");
    } else {
      for (const toml::node& entry : *allow->as_array()) {
        const auto network = entry.is_string() ? ParseNetwork(entry.as_string()->get()) : std::nullopt;
        if (!network) {
          r.Error(entry.source(), "modbus.allow",
                  "no network: ADDRESS/LENGTH in quotes, e.g. \"192.168.1.0/24\" or \"::1/128\"");
          continue;
        }
        modbus.allow.push_back(*network);
      }
    }
  } else {
    modbus.allow.push_back(*ParseNetwork(modbus.family == AF_INET6 ? "::1/128" : "127.0.0.1/32"));
  }
  r.Flag(t, path, "writes", modbus.writes);
  int64_t number = 0;
  if (r.Integer(t, path, "max_connections", 1, 4096, number)) modbus.max_connections = static_cast<int>(number);
  if (r.Integer(t, path, "idle_timeout", 1, 86400, number)) modbus.idle_timeout = std::chrono::seconds(number);
}

// The Modbus map of one line: each register and coil taken once, every
// point where its type belongs.
void CheckModbusMap(Reader& r, const std::vector<const toml::table*>& tables, const LineConfig& line) {
  std::map<uint32_t, std::string> registers;
  std::map<uint32_t, std::string> coils;
  for (size_t i = 0; i < line.points.size(); ++i) {
    const PointConfig& point = line.points[i];
    const toml::table& t = *tables[i];
    const bool bit = point.point.type == host::Type::kBit;
    if (point.modbus_register && point.modbus_coil) {
      r.Error(t.get("modbus_coil")->source(), "line.point.modbus_coil",
              "point \"" + point.name + "\" has both modbus_register and modbus_coil; give one");
      continue;
    }
    if (point.modbus_coil && !bit) {
      r.Error(t.get("modbus_coil")->source(), "line.point.modbus_coil",
              "point \"" + point.name + "\" is of type " + host::TypeName(point.point.type) +
                  ": coils are for bit points; use modbus_register");
      continue;
    }
    if (point.modbus_register && bit) {
      r.Error(t.get("modbus_register")->source(), "line.point.modbus_register",
              "point \"" + point.name + "\" is a bit: bits are served as coils; use modbus_coil");
      continue;
    }
    if ((point.modbus_register || point.modbus_coil) && !line.modbus_unit) {
      r.Error(t.source(), "line.modbus_unit",
              "line \"" + line.name + "\" serves points over Modbus and needs its unit id (modbus_unit = 1 to 247)");
    }
    if (point.modbus_coil) {
      const auto [at, fresh] = coils.emplace(*point.modbus_coil, point.name);
      if (!fresh) {
        r.Error(t.get("modbus_coil")->source(), "line.point.modbus_coil",
                "coil " + std::to_string(*point.modbus_coil) + " is already point \"" + at->second + "\"");
      }
      continue;
    }
    if (!point.modbus_register) continue;
    const uint32_t first = *point.modbus_register;
    const uint32_t count = IsWide(point.point.type) ? 2 : 1;
    if (first + count - 1 > 65535) {
      r.Error(t.get("modbus_register")->source(), "line.point.modbus_register",
              "point \"" + point.name + "\" is 32 bits wide and takes registers " + std::to_string(first) + " and " +
                  std::to_string(first + 1) + "; the last register is 65535");
      continue;
    }
    for (uint32_t reg = first; reg < first + count; ++reg) {
      const auto [at, fresh] = registers.emplace(reg, point.name);
      if (!fresh) {
        r.Error(t.get("modbus_register")->source(), "line.point.modbus_register",
                "register " + std::to_string(reg) + " of point \"" + point.name + "\" is already point \"" +
                    at->second + "\"");
        break;
      }
    }
  }
}

// Reads one point; whether it can be planned (its operand and type were read).
bool ReadPoint(Reader& r, const toml::table& t, PointConfig& point, bool& has_name) {
  const std::string path = "line.point";
  r.OnlyKnown(
      t, path,
      {"name", "operand", "type", "word_order", "period", "deadband", "writable", "modbus_register", "modbus_coil"});
  has_name = r.Text(t, path, "name", point.name);
  if (!has_name && t.get("name") == nullptr) r.Error(t.source(), "line.point.name", "missing: every point has a name");
  if (has_name && (!IsTopicName(point.name) || point.name == "status")) {
    r.Error(t.get("name")->source(), "line.point.name",
            "\"" + point.name + "\" is no point name (letters, digits, _ - . and not \"status\"; it is a topic level)");
  }
  if (!r.Text(t, path, "operand", point.point.operand)) {
    if (t.get("operand") == nullptr) r.Error(t.source(), "line.point.operand", "missing: e.g. operand = \"MW12\"");
    return false;
  }
  point.point.type = host::DefaultType(point.point.operand);
  bool plannable = true;
  std::string text;
  if (r.Text(t, path, "type", text)) {
    const auto type = host::TypeFromName(text);
    if (type) {
      point.point.type = *type;
    } else {
      r.Error(t.get("type")->source(), "line.point.type",
              "unknown type \"" + text + "\" (bit, int8, uint8, int16, uint16, int32, uint32, float)");
      plannable = false;
    }
  }
  if (r.Text(t, path, "word_order", text)) {
    if (text == "low-first") {
      point.point.word_order = host::WordOrder::kLowWordFirst;
    } else if (text == "high-first") {
      point.point.word_order = host::WordOrder::kHighWordFirst;
    } else {
      r.Error(t.get("word_order")->source(), "line.point.word_order",
              "unknown word order \"" + text + "\" (low-first, high-first)");
    }
  }
  double seconds = 0;
  if (r.Number(t, path, "period", 0, 86400, seconds)) {
    point.period = std::chrono::milliseconds(std::llround(seconds * 1000));
  }
  r.Number(t, path, "deadband", 0, 1e30, point.deadband);
  r.Flag(t, path, "writable", point.writable);
  int64_t number = 0;
  if (r.Integer(t, path, "modbus_register", 0, 65535, number)) point.modbus_register = static_cast<uint16_t>(number);
  if (r.Integer(t, path, "modbus_coil", 0, 65535, number)) point.modbus_coil = static_cast<uint16_t>(number);
  return plannable;
}

struct PlannedPoint {
  const toml::table* table;
  host::Point point;
};

// Each plan starts the driver: one for the whole line, and only when that is
// refused one per point, to name the points the driver refuses.
void CheckPlans(Reader& r, const std::vector<PlannedPoint>& points, host::Model model, const std::string& module) {
  if (points.empty()) return;
  host::PlanOptions options;
  options.module_path = module;
  std::vector<host::Point> all;
  for (const PlannedPoint& p : points) all.push_back(p.point);
  if (host::MakePlan(all, model, options)) return;
  for (const PlannedPoint& p : points) {
    const auto plan = host::MakePlan({p.point}, model, options);
    if (!plan) r.Error(p.table->get("operand")->source(), "line.point.operand", plan.error().message);
  }
}

// Whether the two words of a 32-bit point follow each other in the PLC's
// memory, so that one block write sets both or neither.
bool WordsAdjacent(const host::Plan& plan) {
  int address[2] = {-1, -1};
  for (const host::PlannedRead& read : plan.reads) {
    for (const host::Served& served : read.serves) {
      if (served.point == 0 && served.part >= 0 && served.part < 2)
        address[served.part] = read.first_byte + served.offset;
    }
  }
  return address[0] >= 0 && address[1] == address[0] + 2;
}

// A 32-bit point is written only where one telegram carries both words.
void CheckWritable(Reader& r, const std::vector<PlannedPoint>& points, host::Model model, const std::string& module) {
  host::PlanOptions options;
  options.module_path = module;
  for (const PlannedPoint& p : points) {
    const toml::node* writable = p.table->get("writable");
    if (!IsWide(p.point.type) || writable == nullptr || !writable->value_or(false)) continue;
    const auto plan = host::MakePlan({p.point}, model, options);
    if (!plan || WordsAdjacent(*plan)) continue;
    r.Error(writable->source(), "line.point.writable",
            "the two words of " + p.point.operand +
                " lie on both sides of the memory gap: no single telegram writes them, and a second write that "
                "fails would leave half a value in the PLC; this point can only be read");
  }
}

void ReadLine(Reader& r, const toml::table& t, const std::string& module, LineConfig& line) {
  const std::string path = "line";
  r.OnlyKnown(t, path,
              {"name", "port", "model", "baud", "data_bits", "parity", "stop_bits", "timeout_ms", "reopen_max",
               "modbus_unit", "point"});
  if (!r.Text(t, path, "name", line.name) && t.get("name") == nullptr) {
    r.Error(t.source(), "line.name", "missing: every line has a name");
  } else if (!IsTopicName(line.name) || line.name == "status") {
    r.Error(t.get("name")->source(), "line.name",
            "\"" + line.name + "\" is no line name (letters, digits, _ - . and not \"status\"; it is a topic level)");
  }
  if (!r.Text(t, path, "port", line.line.port) && t.get("port") == nullptr) {
    r.Error(t.source(), "line.port", "missing: the serial device, e.g. port = \"/dev/ttyUSB0\"");
  }
  std::string text;
  bool model_known = false;
  if (r.Text(t, path, "model", text)) {
    const auto model = host::ModelFromName(text);
    if (model) {
      line.line.model = *model;
      model_known = true;
    } else {
      r.Error(t.get("model")->source(), "line.model", "unknown PLC model \"" + text + "\" (ps32, ps306, ps316)");
    }
  } else if (t.get("model") == nullptr) {
    r.Error(t.source(), "line.model", "missing: the PLC model, ps32, ps306 or ps316");
  }
  int64_t number = 0;
  if (r.Integer(t, path, "baud", 1, 65535, number)) line.line.settings.baud = static_cast<uint32_t>(number);
  if (r.Integer(t, path, "data_bits", 5, 8, number)) line.line.settings.data_bits = static_cast<int>(number);
  if (r.Text(t, path, "parity", text)) {
    // Names only: a letter reads as a typo in a file.
    const auto parity = text.size() > 1 ? host::ParityNamed(text) : std::nullopt;
    if (parity) {
      line.line.settings.parity = *parity;
    } else {
      r.Error(t.get("parity")->source(), "line.parity",
              "unknown parity \"" + text + "\" (none, odd, even, mark, space)");
    }
  }
  double stop_bits = 0;
  if (r.Number(t, path, "stop_bits", 1, 2, stop_bits)) {
    if (stop_bits == 1) {
      line.line.settings.stop_bits = host::StopBits::kOne;
    } else if (stop_bits == 1.5) {
      line.line.settings.stop_bits = host::StopBits::kOneAndHalf;
    } else if (stop_bits == 2) {
      line.line.settings.stop_bits = host::StopBits::kTwo;
    } else {
      r.Error(t.get("stop_bits")->source(), "line.stop_bits", "stop bits are 1, 1.5 or 2");
    }
  }
  if (r.Integer(t, path, "timeout_ms", 10, 60000, number)) line.line.timeout = std::chrono::milliseconds(number);
  if (r.Integer(t, path, "reopen_max", 1, 3600, number)) line.reopen_max = std::chrono::seconds(number);
  if (r.Integer(t, path, "modbus_unit", 1, 247, number)) line.modbus_unit = static_cast<uint8_t>(number);
  line.line.module_path = module;

  const toml::node* points = t.get("point");
  if (points == nullptr) {
    r.Error(t.source(), "line.point", "missing: a line has at least one [[line.point]]");
    return;
  }
  if (!points->is_array_of_tables()) {
    r.Error(points->source(), "line.point", "must be an array of tables ([[line.point]])");
    return;
  }
  std::set<std::string> names;
  std::vector<PlannedPoint> plannable;
  std::vector<const toml::table*> tables;
  for (const toml::node& node : *points->as_array()) {
    tables.push_back(node.as_table());
    PointConfig point;
    bool has_name = false;
    if (ReadPoint(r, *node.as_table(), point, has_name)) plannable.push_back({node.as_table(), point.point});
    if (has_name && !names.insert(point.name).second) {
      r.Error(node.as_table()->get("name")->source(), "line.point.name",
              "point \"" + point.name + "\" is named twice in line \"" + line.name + "\"");
    }
    line.points.push_back(std::move(point));
  }
  CheckModbusMap(r, tables, line);
  CheckPlans(r, plannable, model_known ? line.line.model : host::Model::kPs32, module);
  if (model_known) CheckWritable(r, plannable, line.line.model, module);
}

// A port that is a file here: not a folder, and not the device of another
// line under another name. One that is missing may yet appear (a USB
// adapter plugged in later), so it is only warned of.
void CheckPort(Reader& r, const toml::node& node, const LineConfig& line,
               std::map<std::pair<dev_t, ino_t>, std::string>& devices) {
  const std::string& port = line.line.port;
  if (port == host::kNoPort || port == "NUL" || port.find("://") != std::string::npos) return;
  struct stat info {};
  if (stat(port.c_str(), &info) != 0) {
    if (errno == ENOENT) {
      r.Warning(node.source(), "line.port",
                "port " + port + " does not exist: the line stays down until it appears (check the device name)");
    }
    return;
  }
  if (S_ISDIR(info.st_mode)) {
    r.Error(node.source(), "line.port", "port " + port + " is a directory, not a serial device");
    return;
  }
  const auto [at, fresh] = devices.emplace(std::make_pair(info.st_dev, info.st_ino), line.name);
  if (!fresh) {
    r.Error(node.source(), "line.port",
            "port " + port + " is the device of line \"" + at->second + "\" under another name");
  }
}

}  // namespace

std::map<std::chrono::milliseconds, std::vector<size_t>> PointsByPeriod(const LineConfig& line) {
  std::map<std::chrono::milliseconds, std::vector<size_t>> by_period;
  for (size_t i = 0; i < line.points.size(); ++i) by_period[line.points[i].period].push_back(i);
  return by_period;
}

host::PlanOptions PlanOptionsFor(const LineConfig& line) {
  host::PlanOptions options;
  options.cost = host::CostModel::For(line.line.settings);
  options.module_path = line.line.module_path;
  return options;
}

LoadedConfig LoadConfig(const std::string& path, const std::string& module_override) {
  LoadedConfig loaded;
  Reader r(path);
  toml::table root;
  {
    std::ifstream probe(path);
    if (!probe) {
      loaded.errors.push_back(path + ": cannot read the configuration: " + std::strerror(errno));
      return loaded;
    }
  }
  try {
    root = toml::parse_file(path);
  } catch (const toml::parse_error& error) {
    r.Error(error.source(), "syntax", std::string(error.description()));
    loaded.errors = r.errors();
    return loaded;
  }
  GatewayConfig config;
  config.file = path;
  r.OnlyKnown(root, "", {"broker", "gateway", "modbus", "http", "line"});
  if (const toml::table* broker = SubTable(r, root, "", "broker")) {
    ReadBroker(r, *broker, config.broker);
  } else if (root.get("broker") == nullptr) {
    r.Error(root.source(), "broker", "missing: the [broker] table with at least its host");
  }
  if (const toml::table* gateway = SubTable(r, root, "", "gateway")) ReadGateway(r, *gateway, config);
  if (const toml::table* modbus = SubTable(r, root, "", "modbus")) ReadModbus(r, *modbus, config.modbus.emplace());
  if (const toml::table* http = SubTable(r, root, "", "http")) {
    if (HttpAvailable()) {
      ReadHttp(r, *http, config.http.emplace());
    } else {
      r.Error(http->source(), "http",
              "this tavro-gateway was built without its HTTP output (Debian: libcpp-httplib-dev)");
    }
  }
  if (!module_override.empty()) config.module_path = module_override;
  std::string module_error;
  const std::string module = config.module_path.empty() ? host::DefaultModulePath() : config.module_path;
  if (module.empty() || !host::Module::Load(module, &module_error).loaded()) {
    loaded.errors.push_back(path + ": the driver module " + (module.empty() ? std::string("libtavro.so") : module) +
                            " cannot be loaded to check the operands" +
                            (module_error.empty() ? "" : ": " + module_error) +
                            " (set module in [gateway] or give --module)");
    loaded.errors.insert(loaded.errors.end(), r.errors().begin(), r.errors().end());
    return loaded;
  }
  const toml::node* lines = root.get("line");
  if (lines == nullptr) {
    r.Error(root.source(), "line", "missing: at least one [[line]] with its points");
  } else if (!lines->is_array_of_tables()) {
    r.Error(lines->source(), "line", "must be an array of tables ([[line]])");
  } else {
    std::set<std::string> names;
    std::map<std::string, std::string> ports;
    std::map<std::pair<dev_t, ino_t>, std::string> devices;
    std::map<int, std::string> units;
    for (const toml::node& node : *lines->as_array()) {
      LineConfig line;
      ReadLine(r, *node.as_table(), config.module_path, line);
      const toml::table& table = *node.as_table();
      if (!line.name.empty() && !names.insert(line.name).second) {
        r.Error(table.get("name")->source(), "line.name", "line \"" + line.name + "\" is named twice");
      }
      if (!line.line.port.empty()) {
        const auto [at, fresh] = ports.emplace(line.line.port, line.name);
        if (!fresh) {
          r.Error(table.get("port")->source(), "line.port",
                  "port " + line.line.port + " is already used by line \"" + at->second + "\"");
        } else {
          CheckPort(r, *table.get("port"), line, devices);
        }
      }
      if (line.modbus_unit) {
        const auto [at, fresh] = units.emplace(*line.modbus_unit, line.name);
        if (!fresh) {
          r.Error(table.get("modbus_unit")->source(), "line.modbus_unit",
                  "unit " + std::to_string(*line.modbus_unit) + " is already line \"" + at->second + "\"");
        }
      }
      config.lines.push_back(std::move(line));
    }
  }
  if (config.broker.client_id.empty()) {
    char host_name[256] = "localhost";
    gethostname(host_name, sizeof host_name - 1);
    std::string prefix = config.broker.prefix;
    std::replace(prefix.begin(), prefix.end(), '/', '-');
    config.broker.client_id = std::string("tavro-gateway-") + host_name + "-" + prefix;
  }
  loaded.errors = r.errors();
  loaded.warnings = r.warnings();
  if (loaded.errors.empty()) loaded.config = std::move(config);
  return loaded;
}

}  // namespace tavro::gateway
