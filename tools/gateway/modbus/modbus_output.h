// The gateway's Modbus TCP output: a server on one event loop that serves
// the configured points of each line under the line's unit id, reads from
// the latest polled values, writes through the gateway's write path.
#pragma once

#include <cstdint>

#include "gateway/output.h"

namespace tavro::gateway {

extern const OutputKind kModbusOutput;

// Modbus exception codes the server answers with.
enum class ModbusException : uint8_t {
  kIllegalFunction = 0x01,
  kIllegalDataAddress = 0x02,
  kIllegalDataValue = 0x03,
  kServerDeviceFailure = 0x04,
  kServerDeviceBusy = 0x06,
  kGatewayPathUnavailable = 0x0a,
  kGatewayTargetFailedToRespond = 0x0b,
};

}  // namespace tavro::gateway
