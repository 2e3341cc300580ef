#include "testsupport/gateway/broker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "testsupport/gateway/command.h"

namespace tavro::testing {
namespace {

using std::chrono::steady_clock;

// Under a heavily loaded machine the broker may take a while to come up; a
// broker that never does is reported with its log well before CTest's limit.
constexpr auto kStartLimit = std::chrono::seconds(30);
// Start() on the same ports: the old process's sockets are gone at once (SIGKILL
// closes them, mosquitto binds with SO_REUSEADDR), so this covers only another
// process holding a port for a moment.
constexpr auto kSamePortsLimit = std::chrono::seconds(10);
constexpr int kFreshPortAttempts = 8;

std::string BrokerExecutable() {
  if (access("/usr/sbin/mosquitto", X_OK) == 0) return "/usr/sbin/mosquitto";
  return FindExecutable("mosquitto");
}

sockaddr_in Loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A port the kernel hands out as free on 127.0.0.1; `keep` holds it bound so a
// second call yields a different one.
int FreePort(int& keep) {
  keep = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (keep < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  sockaddr_in address = Loopback(0);
  socklen_t length = sizeof address;
  if (bind(keep, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(keep, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    const std::string reason = std::strerror(errno);
    close(keep);
    throw std::runtime_error("no free loopback port: " + reason);
  }
  return ntohs(address.sin_port);
}

bool Accepts(int port) {
  const int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return false;
  const sockaddr_in address = Loopback(port);
  const bool accepted = connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  close(probe);
  return accepted;
}

std::string ReadFile(const std::string& path, std::streamoff from = 0) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  in.seekg(from);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::streamoff FileSize(const std::string& path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  return error ? 0 : static_cast<std::streamoff>(size);
}

void WritePasswordFile(const std::string& path, const std::vector<BrokerUser>& users) {
  bool first = true;
  for (const BrokerUser& user : users) {
    std::vector<std::string> args{"mosquitto_passwd"};
    if (first) args.push_back("-c");
    args.insert(args.end(), {"-b", path, user.name, user.password});
    const CommandResult result = RunCommand(args);
    if (result.exit_code != 0) {
      throw std::runtime_error("mosquitto_passwd failed for user " + user.name + ": " + result.output);
    }
    first = false;
  }
}

enum class StartOutcome { kStarted, kEnded, kTimedOut };

}  // namespace

bool BrokerAvailable(std::string* why) {
  std::string missing;
  if (BrokerExecutable().empty()) {
    missing = "no mosquitto in /usr/sbin or on PATH";
  } else if (FindExecutable("mosquitto_passwd").empty()) {
    missing = "no mosquitto_passwd on PATH";
  }
  if (why != nullptr) *why = missing.empty() ? "" : missing + " (Debian package mosquitto)";
  return missing.empty();
}

Broker::Broker(BrokerOptions options) : options_(std::move(options)) {
  config_path_ = dir() + "/mosquitto.conf";
  log_path_ = dir() + "/mosquitto.log";
  try {
    if (options_.tls) certificates_ = MakeCertificates(dir() + "/certificates");
    if (!options_.users.empty()) WritePasswordFile(dir() + "/passwords", options_.users);
    if (!options_.acl.empty()) std::ofstream(dir() + "/acl") << options_.acl << '\n';
    std::string failure;
    // A port found free may be taken by another test before the broker binds
    // it; then the broker ends at once and fresh ports are tried.
    for (int attempt = 1;; ++attempt) {
      int keep_plain = -1;
      int keep_tls = -1;
      port_ = FreePort(keep_plain);
      if (options_.tls) tls_port_ = FreePort(keep_tls);
      close(keep_plain);
      if (keep_tls >= 0) close(keep_tls);
      WriteConfiguration();
      if (TryStart(failure)) break;
      if (failure.find("Address already in use") == std::string::npos || attempt == kFreshPortAttempts) {
        throw std::runtime_error(failure);
      }
    }
  } catch (...) {
    Stop();
    throw;
  }
}

Broker::~Broker() { Stop(); }

std::string Broker::log() const { return ReadFile(log_path_); }

void Broker::WriteConfiguration() const {
  std::ofstream config(config_path_);
  config << "# For one test only: nothing kept, everything logged.\n"
         << "persistence false\n"
         << "log_dest stderr\n"
         << "log_type all\n"
         << "log_timestamp_format %Y-%m-%dT%H:%M:%S\n"
         << "connection_messages true\n"
         << "per_listener_settings false\n";
  // Started as root, mosquitto would switch to the user mosquitto, who cannot
  // read the test's private folder.
  if (geteuid() == 0) config << "user root\n";
  if (options_.users.empty()) {
    config << "allow_anonymous true\n";
  } else {
    config << "allow_anonymous false\n"
           << "password_file " << dir() << "/passwords\n";
  }
  if (!options_.acl.empty()) config << "acl_file " << dir() << "/acl\n";
  config << "listener " << port_ << " 127.0.0.1\n";
  if (options_.tls) {
    config << "listener " << tls_port_ << " 127.0.0.1\n"
           << "cafile " << certificates_.ca_file << '\n'
           << "certfile " << certificates_.server_cert << '\n'
           << "keyfile " << certificates_.server_key << '\n'
           << "require_certificate " << (options_.require_certificate ? "true" : "false") << '\n';
  }
  if (!config) throw std::runtime_error("cannot write " + config_path_);
}

bool Broker::TryStart(std::string& failure) {
  const std::streamoff log_start = FileSize(log_path_);
  pid_ = StartProcess({BrokerExecutable(), "-c", config_path_}, log_path_);
  const auto deadline = steady_clock::now() + kStartLimit;
  while (true) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      failure = "mosquitto ended at start; its log:\n" + ReadFile(log_path_, log_start);
      return false;
    }
    // The "running" line comes after every listener is open; connecting as
    // well makes sure it is this broker that answers on the port.
    if (ReadFile(log_path_, log_start).find(" running") != std::string::npos && Accepts(port_) &&
        (tls_port_ == 0 || Accepts(tls_port_))) {
      return true;
    }
    if (steady_clock::now() > deadline) {
      Stop();
      throw std::runtime_error("mosquitto did not accept connections on port " + std::to_string(port_) + " within " +
                               std::to_string(kStartLimit.count()) + " s; its log:\n" + ReadFile(log_path_, log_start));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void Broker::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

void Broker::Start() {
  if (pid_ > 0) return;
  const auto deadline = steady_clock::now() + kSamePortsLimit;
  std::string failure;
  while (!TryStart(failure)) {
    if (failure.find("Address already in use") == std::string::npos || steady_clock::now() > deadline) {
      throw std::runtime_error("mosquitto could not start again on port " + std::to_string(port_) + ": " + failure);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

int FreeLoopbackPort() {
  int keep = -1;
  const int port = FreePort(keep);
  close(keep);
  return port;
}

}  // namespace tavro::testing
