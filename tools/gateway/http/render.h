// The gateway's status as the HTTP output serves it: Prometheus metrics and
// the JSON the status page shows.
#pragma once

#include <string>

#include "gateway/status.h"

namespace tavro::gateway {

// The Prometheus text exposition format, version 0.0.4.
std::string MetricsText(const GatewayStatus& status);

// The JSON of GET /api/status; README shows its shape.
std::string StatusJson(const GatewayStatus& status);

}  // namespace tavro::gateway
