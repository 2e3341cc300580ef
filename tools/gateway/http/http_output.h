// The gateway's HTTP output: a status page, its JSON and Prometheus metrics,
// read-only, made from the gateway's table on each request and served by a
// bounded set of threads of its own.
#pragma once

#include <string>

#include "gateway/output.h"

namespace tavro::gateway {

extern const OutputKind kHttpOutput;

// Whether this build has the HTTP output (it needs cpp-httplib).
bool HttpAvailable();

// Whether the certificate and key can serve HTTPS: both read, and the key
// is the certificate's; else `why`.
bool CheckServerCertificate(const std::string& cert_file, const std::string& key_file, std::string& why);

// Connections served at once; more wait for one of them to end, the queue
// first, then the kernel's listen backlog.
inline constexpr size_t kHttpWorkers = 16;
inline constexpr size_t kHttpQueuedConnections = 32;
// Requests carry no body; one that does is refused.
inline constexpr size_t kHttpMaxBodyBytes = 1024;
// How often an address that cannot be bound is tried again.
inline constexpr std::chrono::seconds kHttpRetryInterval{5};

}  // namespace tavro::gateway
