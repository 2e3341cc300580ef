// The gateway's HTTP output: a status page, its JSON and Prometheus metrics,
// read-only, served by a bounded set of threads of its own.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "gateway/config.h"
#include "gateway/status.h"

namespace tavro::gateway {

// Whether this build has the HTTP output (it needs cpp-httplib).
bool HttpAvailable();

// Whether the certificate and key can serve HTTPS: both read, and the key
// is the certificate's; else `why`.
bool CheckServerCertificate(const std::string& cert_file, const std::string& key_file, std::string& why);

class HttpOutput {
 public:
  using StatusSource = std::function<GatewayStatus()>;

  // Connections served at once; more wait for one of them to end, the
  // queue first, then the kernel's listen backlog.
  static constexpr size_t kWorkers = 16;
  static constexpr size_t kQueuedConnections = 32;
  // Requests carry no body; a larger one is refused with 413.
  static constexpr size_t kMaxBodyBytes = 1024;

  HttpOutput(HttpConfig config, StatusSource status);
  ~HttpOutput();
  HttpOutput(const HttpOutput&) = delete;
  HttpOutput& operator=(const HttpOutput&) = delete;

  // Binds the address and serves from a thread of its own; false and why
  // when the address cannot be bound or the certificate not used.
  bool Start(std::string& error);
  // Ends the requests in progress and the thread.
  void Stop();

 private:
  struct Server;
  HttpConfig config_;
  StatusSource status_;
  std::unique_ptr<Server> server_;
};

}  // namespace tavro::gateway
