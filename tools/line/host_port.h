// HOST:PORT as tools and the host library take it: an IPv4 address, a host
// name, or an IPv6 address in brackets ("[::1]:2000"), then a port number.
// Header only: the host library, which links no tool library, uses it too.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavro::line {

struct HostPort {
  std::string host;  // without brackets
  uint16_t port = 0;
};

// Brackets around an IPv6 address, so that the port stays apart from it.
inline std::string JoinHostPort(const std::string& host, uint16_t port) {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// Nothing, with the reason in `error`, for text that is not HOST:PORT.
inline std::optional<HostPort> SplitHostPort(std::string_view text, std::string* error) {
  auto fail = [&](const std::string& why) -> std::optional<HostPort> {
    if (error != nullptr) *error = "'" + std::string(text) + "': " + why;
    return std::nullopt;
  };
  HostPort result;
  std::string_view rest;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return fail("an IPv6 address needs its closing bracket, e.g. [::1]:2000");
    result.host = std::string(text.substr(1, close - 1));
    rest = text.substr(close + 1);
    if (rest.empty() || rest.front() != ':') return fail("expected :PORT after the bracketed address");
    rest.remove_prefix(1);
  } else {
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return fail("expected HOST:PORT, e.g. 127.0.0.1:2000");
    result.host = std::string(text.substr(0, colon));
    if (result.host.find(':') != std::string::npos) return fail("write an IPv6 address in brackets, e.g. [::1]:2000");
    rest = text.substr(colon + 1);
  }
  if (result.host.empty()) return fail("no host before the port");
  if (rest.empty() || rest.size() > 5) return fail("the port is a number from 0 to 65535");
  uint32_t port = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return fail("the port is a number from 0 to 65535");
    port = port * 10 + static_cast<uint32_t>(c - '0');
  }
  if (port > 65535) return fail("the port is a number from 0 to 65535");
  result.port = static_cast<uint16_t>(port);
  return result;
}

}  // namespace tavro::line
