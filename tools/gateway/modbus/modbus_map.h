// Which point a Modbus client reaches under which unit, register and coil,
// and how a point's bits sit in its registers.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "gateway/config.h"

namespace tavro::gateway {

// A register of a point: its first, or the second of a 32-bit point.
struct RegisterSlot {
  size_t point = 0;
  int part = 0;
};

// The points of one line under its unit id.
struct UnitMap {
  uint8_t unit = 0;
  size_t line = 0;  // in the configuration
  std::string line_name;
  std::map<uint16_t, RegisterSlot> registers;
  std::map<uint16_t, size_t> coils;
};

struct ModbusMap {
  std::vector<UnitMap> units;
  std::array<int, 256> by_unit;  // index in units, -1: none
  ModbusMap() { by_unit.fill(-1); }
  const UnitMap* Find(uint8_t unit) const { return by_unit[unit] < 0 ? nullptr : &units[by_unit[unit]]; }
};

ModbusMap MakeModbusMap(const GatewayConfig& config);

// The map as --check --print shows it: per unit, each register and coil with
// its point, type and access.
std::string ModbusMapText(const GatewayConfig& config);

// How many registers a point of `type` takes: 2 for 32-bit points, else 1.
int RegisterCount(host::Type type);

// Register `part` of a point whose bits are `raw`: words as they are, bytes
// in the low 8 bits, 32-bit points as the PLC holds their words (`order`).
uint16_t RegisterValue(host::Type type, host::WordOrder order, uint32_t raw, int part);

// The number the registers give for the point (`words` holds RegisterCount
// of them), none when they hold no value of its type (a byte with high bits
// set).
std::optional<double> NumberFromRegisters(host::Type type, host::WordOrder order, const uint16_t* words);

// The bits the PLC will hold after `number` is written, as read back.
uint32_t RawOf(host::Type type, double number);

}  // namespace tavro::gateway
