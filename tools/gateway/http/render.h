// The gateway's status as the HTTP output serves it: Prometheus metrics and
// the JSON the status page shows.
#pragma once

#include <string>
#include <vector>

#include "gateway/output.h"

namespace tavro::gateway {

// The Prometheus text exposition format, version 0.0.4.
std::string MetricsText(const GatewaySnapshot& snapshot, const std::vector<OutputLink>& links);

// The JSON of GET /api/status; README shows its shape.
std::string StatusJson(const GatewaySnapshot& snapshot, const std::vector<OutputLink>& links);

}  // namespace tavro::gateway
