// Certificates for TLS tests, made with the openssl command-line tool.
#pragma once

#include <string>

namespace tavro::testing {

// A self-signed CA, a server certificate for 127.0.0.1 and localhost, and a
// client certificate, all signed by that CA; keys unencrypted. Paths are absolute.
struct Certificates {
  std::string dir, ca_file, server_cert, server_key, client_cert, client_key;
};

// Makes them in `dir` (created when missing); throws std::runtime_error naming
// the openssl step that failed and its output.
Certificates MakeCertificates(const std::string& dir);

}  // namespace tavro::testing
