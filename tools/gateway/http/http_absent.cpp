// The gateway built without cpp-httplib: its configuration refuses [http],
// and the output stays idle.
#include "gateway/http/http_output.h"

namespace tavro::gateway {
namespace {

class IdleOutput final : public Output {
 public:
  void Start(const GatewayConfig&) override {}
  void PrepareReload(const GatewayConfig&) override {}
  void Reload(const GatewayConfig&) override {}
  void Stop() override {}
  void OnPoint(const PointUpdate&) override {}
  void OnLine(const LineUpdate&) override {}
};

std::unique_ptr<Output> MakeIdleOutput(OutputHost&) { return std::make_unique<IdleOutput>(); }

}  // namespace

const OutputKind kHttpOutput = {"http", MakeIdleOutput};

bool HttpAvailable() { return false; }

bool CheckServerCertificate(const std::string&, const std::string&, std::string& why) {
  why = "this tavro-gateway was built without its HTTP output";
  return false;
}

}  // namespace tavro::gateway
