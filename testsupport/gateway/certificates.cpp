/*
 * Builds a small certificate authority in one folder by running the openssl tool: a self-signed CA
 * made from its own signing request, then a server and a client certificate, each signed by that
 * CA. All steps go through Openssl, which throws naming the step and giving the tool's output, so
 * the first failing step stops the rest. The extensions file is written first because all three
 * signing steps read their section from it.
 */
#include "testsupport/gateway/certificates.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "testsupport/gateway/command.h"

namespace tavro::testing {
namespace {

// Extensions written out rather than taken from the system's openssl.cnf, so
// the certificates are the same on every machine: a CA that may sign, and
// leaf certificates for their one purpose.
constexpr const char* kExtensions = R"([ca]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash

[server]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1, DNS:localhost
authorityKeyIdentifier = keyid

[client]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = clientAuth
authorityKeyIdentifier = keyid
)";

// args is taken by value so "openssl" is put in front without changing the caller's vector.
void Openssl(const std::string& step, std::vector<std::string> args) {
  args.insert(args.begin(), "openssl");
  const CommandResult result = RunCommand(args);
  if (result.exit_code != 0) {
    throw std::runtime_error("openssl failed to make the " + step + " (exit " + std::to_string(result.exit_code) +
                             "): " + result.output);
  }
}

// A new EC key and a signing request for `subject`.
void KeyAndRequest(const std::string& step, const std::string& key, const std::string& request,
                   const std::string& subject) {
  // A prime256v1 EC key; -nodes leaves it unencrypted so no passphrase is asked, and -subj keeps
  // openssl from prompting for the subject.
  Openssl(step + " key and request", {"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                      "-nodes", "-keyout", key, "-out", request, "-subj", subject});
}

}  // namespace

Certificates MakeCertificates(const std::string& dir) {
  std::filesystem::create_directories(dir);
  // Absolute paths stay valid for processes started in another working folder.
  const std::string base = std::filesystem::absolute(dir).string();
  // Field order of Certificates: dir, ca_file, server_cert, server_key, client_cert, client_key.
  Certificates made{
      base, base + "/ca.crt", base + "/server.crt", base + "/server.key", base + "/client.crt", base + "/client.key"};
  const std::string extensions = base + "/extensions.cnf";
  std::ofstream(extensions) << kExtensions;
  const std::string ca_key = base + "/ca.key";
  const std::string days = "3650";

  KeyAndRequest("CA", ca_key, base + "/ca.csr", "/CN=tavro test CA");
  // -signkey with the CA's own key makes the certificate self-signed; -extensions ca picks the
  // [ca] section.
  Openssl("CA certificate", {"x509", "-req", "-in", base + "/ca.csr", "-signkey", ca_key, "-out", made.ca_file, "-days",
                             days, "-extfile", extensions, "-extensions", "ca"});

  struct Leaf {
    std::string name, subject, cert, key;
  };
  // leaf.name names both the files and the extensions section, so it must match [server] or
  // [client].
  for (const Leaf& leaf : {Leaf{"server", "/CN=localhost", made.server_cert, made.server_key},
                           Leaf{"client", "/CN=tavro test client", made.client_cert, made.client_key}}) {
    const std::string request = base + "/" + leaf.name + ".csr";
    KeyAndRequest(leaf.name, leaf.key, request, leaf.subject);
    // The serial file ca.srl is created on the first signing and reused, so the two leaves get
    // different serial numbers.
    Openssl(leaf.name + " certificate",
            {"x509", "-req", "-in", request, "-CA", made.ca_file, "-CAkey", ca_key, "-CAcreateserial", "-CAserial",
             base + "/ca.srl", "-out", leaf.cert, "-days", days, "-extfile", extensions, "-extensions", leaf.name});
  }
  return made;
}

}  // namespace tavro::testing
