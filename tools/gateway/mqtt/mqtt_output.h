// The gateway's MQTT output: every point's value retained on
// PREFIX/LINE/POINT when it changed and at the heartbeat, each line's status
// on PREFIX/LINE/status, and writes asked for on PREFIX/LINE/POINT/set
// answered on .../set/result.
#pragma once

#include <string>

#include "gateway/output.h"

namespace tavro::gateway {

extern const OutputKind kMqttOutput;

// PREFIX/LINE/POINT, where a point's value is published.
std::string PointTopic(const std::string& prefix, const std::string& line, const std::string& point);
// PREFIX/LINE/status
std::string LineStatusTopic(const std::string& prefix, const std::string& line);

}  // namespace tavro::gateway
