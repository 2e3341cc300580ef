// What `tavro-gateway --check --print` shows of a sound configuration: per
// line its port, model and settings, every point with its topic, and the
// reads planned for each poll period, so that a commissioning engineer sees
// what the gateway will do before it runs.
#pragma once

#include <string>

#include "gateway/config.h"

namespace tavro::gateway {

std::string Listing(const GatewayConfig& config);

}  // namespace tavro::gateway
