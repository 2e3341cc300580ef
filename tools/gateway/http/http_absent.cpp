// The gateway built without cpp-httplib: its configuration refuses [http].
#include "gateway/http/http_output.h"

namespace tavro::gateway {

bool HttpAvailable() { return false; }

bool CheckServerCertificate(const std::string&, const std::string&, std::string& why) {
  why = "this tavro-gateway was built without its HTTP output";
  return false;
}

HttpOutput::HttpOutput(HttpConfig config, StatusSource status)
    : config_(std::move(config)), status_(std::move(status)) {}

HttpOutput::~HttpOutput() = default;

bool HttpOutput::Start(std::string& error) {
  error = "this tavro-gateway was built without its HTTP output";
  return false;
}

void HttpOutput::Stop() {}

}  // namespace tavro::gateway
