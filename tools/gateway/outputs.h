// Every output the gateway has; adding one is one folder, one configuration
// section and one row here.
#pragma once

#include <array>

#include "gateway/http/http_output.h"
#include "gateway/modbus/modbus_output.h"
#include "gateway/mqtt/mqtt_output.h"
#include "gateway/output.h"

namespace tavro::gateway {

inline constexpr std::array<const OutputKind*, 3> kOutputKinds = {&kMqttOutput, &kModbusOutput, &kHttpOutput};

}  // namespace tavro::gateway
