/*
 * Builds the Modbus view of a gateway configuration and converts point values to and from 16-bit
 * registers. MakeModbusMap gives each line that has a modbus unit one UnitMap, whose register and
 * coil addresses lead to point indexes, and fills the 256-entry by_unit table that leads from a
 * unit id to that UnitMap. ModbusMapText prints the same map for --check --print. RegisterValue
 * splits a point's raw bits into the words a read returns, NumberFromRegisters turns written words
 * back into a number, and RawOf gives the raw bits that number leaves in the PLC, so a written
 * value can be served before it is read back.
 */
#include "gateway/modbus/modbus_map.h"

#include <cmath>
#include <cstring>
#include <sstream>

namespace tavro::gateway {

// kInt32, kUInt32 and kFloat take two registers, every other type one; the server uses this to
// demand that a write covers both registers of a 32-bit point.
int RegisterCount(host::Type type) {
  return type == host::Type::kInt32 || type == host::Type::kUInt32 || type == host::Type::kFloat ? 2 : 1;
}

// Lines without a modbus unit are skipped, so units can be shorter than lines and each UnitMap
// keeps its line's index in the configuration; map assignments mean a later point or line with the
// same register, coil or unit overwrites an earlier one.
ModbusMap MakeModbusMap(const GatewayConfig& config) {
  ModbusMap map;
  for (size_t l = 0; l < config.lines.size(); ++l) {
    const LineConfig& line = config.lines[l];
    if (!line.modbus_unit) continue;
    UnitMap unit;
    unit.unit = *line.modbus_unit;
    unit.line = l;
    unit.line_name = line.name;
    for (size_t p = 0; p < line.points.size(); ++p) {
      const PointConfig& point = line.points[p];
      if (point.modbus_coil) unit.coils[*point.modbus_coil] = p;
      if (!point.modbus_register) continue;
      for (int part = 0; part < RegisterCount(point.point.type); ++part) {
        // A 32-bit point at register 100 fills 100 with part 0 and 101 with part 1, both leading
        // to the same point index.
        unit.registers[static_cast<uint16_t>(*point.modbus_register + part)] = {p, part};
      }
    }
    // by_unit holds the position in units the UnitMap is about to take.
    map.by_unit[unit.unit] = static_cast<int>(map.units.size());
    map.units.push_back(std::move(unit));
  }
  return map;
}

std::string ModbusMapText(const GatewayConfig& config) {
  std::ostringstream text;
  const ModbusMap map = MakeModbusMap(config);
  for (const UnitMap& unit : map.units) {
    const LineConfig& line = config.lines[unit.line];
    text << "unit " << int{unit.unit} << " (line " << line.name << ")\n";
    // A point shows as read-write only when it is writable and the modbus section exists and
    // allows writes.
    auto access = [&](const PointConfig& point) {
      return point.writable && config.modbus && config.modbus->writes ? "read-write" : "read-only";
    };
    for (const auto& [reg, slot] : unit.registers) {
      // Second registers of 32-bit points are skipped so each point prints once, e.g. "register
      // 100-101 (high word first)".
      if (slot.part != 0) continue;
      const PointConfig& point = line.points[slot.point];
      text << "  register " << reg;
      if (RegisterCount(point.point.type) == 2) {
        text << "-" << reg + 1 << " ("
             << (point.point.word_order == host::WordOrder::kHighWordFirst ? "high word first" : "low word first")
             << ")";
      }
      text << "  " << point.name << "  " << point.point.operand << "  " << host::TypeName(point.point.type) << "  "
           << access(point) << "\n";
    }
    for (const auto& [coil, index] : unit.coils) {
      const PointConfig& point = line.points[index];
      text << "  coil " << coil << "  " << point.name << "  " << point.point.operand << "  bit  " << access(point)
           << "\n";
    }
  }
  return text.str();
}

// Bits, bytes and 16-bit words ignore `part`; 32-bit points pick a half: with raw 0x12345678 and
// high word first, part 0 gives 0x1234 and part 1 gives 0x5678, and low word first swaps them.
uint16_t RegisterValue(host::Type type, host::WordOrder order, uint32_t raw, int part) {
  switch (type) {
    case host::Type::kBit:
      return static_cast<uint16_t>(raw & 1);
    case host::Type::kInt8:
    case host::Type::kUInt8:
      return static_cast<uint16_t>(raw & 0xff);
    case host::Type::kInt16:
    case host::Type::kUInt16:
      return static_cast<uint16_t>(raw & 0xffff);
    default:
      break;
  }
  const bool high = (order == host::WordOrder::kHighWordFirst) == (part == 0);
  return static_cast<uint16_t>(high ? raw >> 16 : raw & 0xffff);
}

// kBit gives 1 for any non-zero word; kInt8 reads 0x00ff as -1 and refuses 0x0100; 32-bit types
// also read words[1], and kFloat reinterprets the 32 bits as a single-precision float.
std::optional<double> NumberFromRegisters(host::Type type, host::WordOrder order, const uint16_t* words) {
  const uint16_t word = words[0];
  switch (type) {
    case host::Type::kBit:
      return word != 0 ? 1.0 : 0.0;
    case host::Type::kInt8:
      if (word > 0xff) return std::nullopt;
      return static_cast<double>(static_cast<int8_t>(word));
    case host::Type::kUInt8:
      if (word > 0xff) return std::nullopt;
      return static_cast<double>(word);
    case host::Type::kInt16:
      return static_cast<double>(static_cast<int16_t>(word));
    case host::Type::kUInt16:
      return static_cast<double>(word);
    default:
      break;
  }
  const bool high_first = order == host::WordOrder::kHighWordFirst;
  // E.g. words {0x1234, 0x5678} give 0x12345678 with high word first and 0x56781234 with low word
  // first.
  const uint32_t bits = high_first ? (uint32_t{words[0]} << 16) | words[1] : (uint32_t{words[1]} << 16) | words[0];
  if (type == host::Type::kInt32) return static_cast<double>(static_cast<int32_t>(bits));
  if (type == host::Type::kUInt32) return static_cast<double>(bits);
  float number;
  std::memcpy(&number, &bits, sizeof number);
  return static_cast<double>(number);
}

// Signed types go through their signed width first so negatives keep their two's-complement bits:
// kInt16 -1 gives 0xffff, kInt8 -1 gives 0xff.
uint32_t RawOf(host::Type type, double number) {
  switch (type) {
    case host::Type::kBit:
      return number != 0 ? 1 : 0;
    case host::Type::kInt8:
      return static_cast<uint8_t>(static_cast<int8_t>(number));
    case host::Type::kUInt8:
      return static_cast<uint8_t>(number);
    case host::Type::kInt16:
      return static_cast<uint16_t>(static_cast<int16_t>(number));
    case host::Type::kUInt16:
      return static_cast<uint16_t>(number);
    case host::Type::kInt32:
      return static_cast<uint32_t>(static_cast<int32_t>(number));
    case host::Type::kUInt32:
      return static_cast<uint32_t>(number);
    case host::Type::kFloat:
      break;
  }
  // The number is narrowed to the nearest single-precision float, whose bits are what the PLC
  // holds.
  const float single = static_cast<float>(number);
  uint32_t bits;
  std::memcpy(&bits, &single, sizeof bits);
  return bits;
}

}  // namespace tavro::gateway
