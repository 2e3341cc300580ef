// Named operands land on the PLC byte addresses the driver puts into its
// telegrams, per model, with the bytes of a word in the model's order.
#include <gtest/gtest.h>

#include <map>

#include "sim/simulator.h"

namespace tavro::sim {
namespace {

// Each row is applied to a fresh simulator of its model, then checked twice: the image is compared
// byte for byte, and the value is read back by name.
struct OperandRow {
  Model model;
  const char* assignment;
  std::map<uint16_t, uint8_t> bytes;  // the image bytes that change, and to what
  const char* name;
  uint16_t value;  // what Operand(name) reads back
};

// The word rows show each model's byte order. PS32 puts MW12's high byte 0x12 at 0x3018, and PS306
// puts its low byte 0x34 at 0x4098. A bit n sets the mask 1 << (n % 8) in one of the word's two
// bytes, so M12.11 gives 0x08 in the other byte from M12.3. Negative values are stored in two's
// complement: MW4095=-1 reads back as 0xFFFF.
const OperandRow kRows[] = {
    {Model::kPs32, "M3.4=1", {{0x3007, 0x10}}, "M3.4", 1},
    {Model::kPs32, "M12.3=1", {{0x3019, 0x08}}, "M12.3", 1},
    {Model::kPs32, "M12.11=1", {{0x3018, 0x08}}, "M12.11", 1},
    {Model::kPs32, "MB12.0=0xAB", {{0x3019, 0xAB}}, "MB12.0", 0xAB},
    {Model::kPs32, "MB12.8=0xAB", {{0x3018, 0xAB}}, "MB12.8", 0xAB},
    {Model::kPs32, "mw12=0x1234", {{0x3018, 0x12}, {0x3019, 0x34}}, "MW12", 0x1234},
    {Model::kPs32, "I0.0=1", {{0x6001, 0x01}}, "I0.0", 1},
    {Model::kPs32, "Q5.9=1", {{0x608A, 0x02}}, "Q5.9", 1},
    {Model::kPs32, "QW63=0xBEEF", {{0x60FE, 0xBE}, {0x60FF, 0xEF}}, "QW63", 0xBEEF},
    {Model::kPs32, "MW4095=-1", {{0x4FFE, 0xFF}, {0x4FFF, 0xFF}}, "MW4095", 0xFFFF},
    {Model::kPs32, "M2173.0=1", {{0x40FB, 0x01}}, "M2173.0", 1},
    {Model::kPs32, "IB63.8=200", {{0x607E, 200}}, "IB63.8", 200},
    {Model::kPs306, "M3.4=1", {{0x4086, 0x10}}, "M3.4", 1},
    {Model::kPs306, "M12.3=1", {{0x4098, 0x08}}, "M12.3", 1},
    {Model::kPs306, "M12.11=1", {{0x4099, 0x08}}, "M12.11", 1},
    {Model::kPs306, "MB12.8=0xAB", {{0x4099, 0xAB}}, "MB12.8", 0xAB},
    {Model::kPs306, "MW12=0x1234", {{0x4098, 0x34}, {0x4099, 0x12}}, "MW12", 0x1234},
    {Model::kPs306, "MB124.8=1", {{0x4179, 0x01}}, "MB124.8", 1},
    {Model::kPs306, "MB125.0=1", {{0x4200, 0x01}}, "MB125.0", 1},
    {Model::kPs306, "MW124=0x1234", {{0x4178, 0x34}, {0x4179, 0x12}}, "MW124", 0x1234},
    {Model::kPs306, "MW125=0x1234", {{0x4200, 0x34}, {0x4201, 0x12}}, "MW125", 0x1234},
    {Model::kPs306, "MW2172=0x1234", {{0x51FE, 0x34}, {0x51FF, 0x12}}, "MW2172", 0x1234},
    {Model::kPs306, "IB0.8=200", {{0x4001, 200}}, "IB0.8", 200},
    {Model::kPs306, "Q63.15=1", {{0x41FF, 0x80}}, "Q63.15", 1},
    {Model::kPs306, "QB0.0=-1", {{0x4180, 0xFF}}, "QB0.0", 0xFF},
};

// Lower-case names such as "mw12" are accepted, as the row for MW12 on PS32 requires.
TEST(Operands, MapOntoTheModelsAddresses) {
  for (const OperandRow& row : kRows) {
    SCOPED_TRACE(row.assignment);
    Options options;
    options.model = row.model;
    Simulator sim(options);
    std::string error;
    ASSERT_TRUE(sim.SetOperand(row.assignment, &error)) << error;
    const std::vector<uint8_t> image = sim.Image();
    std::map<uint16_t, uint8_t> changed;
    // Only nonzero bytes are collected. The comparison therefore relies on a fresh image being all
    // zeros and on every assigned value being nonzero.
    for (size_t address = 0; address < image.size(); ++address) {
      if (image[address] != 0) changed[static_cast<uint16_t>(address)] = image[address];
    }
    EXPECT_EQ(changed, row.bytes);
    EXPECT_EQ(sim.Operand(row.name), row.value);
  }
}

// The default model is used here. M3.4 lives at 0x3007 only if that default is PS32, as the first
// table row shows.
TEST(Operands, BitsChangeOnlyTheirBit) {
  Simulator sim(Options{});
  sim.SetByte(0x3007, 0xFF);
  ASSERT_TRUE(sim.SetOperand("M3.4=0", nullptr));
  // Clearing bit 4 of 0xFF must leave 0xEF, so neighbours such as M3.5 keep reading 1.
  EXPECT_EQ(sim.Byte(0x3007), 0xEF);
  EXPECT_EQ(sim.Operand("M3.4"), 0);
  EXPECT_EQ(sim.Operand("M3.5"), 1);
}

struct RefusedRow {
  Model model;
  const char* assignment;
};

// The rows cover unknown operand letters, a missing or out-of-range bit or byte index, addresses
// past each model's area, trailing text, a missing value, and values outside a bit, byte or 16-bit
// range.
TEST(Operands, RefusesWhatTheModelDoesNotHave) {
  const RefusedRow rows[] = {
      {Model::kPs32, "MX12=1"},
      {Model::kPs32, "X12.1=1"},
      {Model::kPs32, "M12=1"},
      {Model::kPs32, "M12.16=1"},
      {Model::kPs32, "MB12.9=1"},
      {Model::kPs32, "MB12=1"},
      {Model::kPs32, "MW4096=1"},
      {Model::kPs306, "MW2173=1"},
      {Model::kPs306, "M2173.0=1"},
      {Model::kPs32, "I64.0=1"},
      {Model::kPs306, "QW64=1"},
      {Model::kPs32, "MW12x=1"},
      {Model::kPs32, "MW12345=1"},
      {Model::kPs32, "MW12"},
      {Model::kPs32, "MW12="},
      {Model::kPs32, "MW12=0x10000"},
      {Model::kPs32, "MW12=-32769"},
      {Model::kPs32, "M3.4=2"},
      {Model::kPs32, "MB3.8=256"},
      {Model::kPs32, "MB3.8=-129"},
      {Model::kPs32, "MW12=abc"},
      {Model::kPs32, "MW12=12 "},
      {Model::kPs32, ""},
  };
  for (const RefusedRow& row : rows) {
    SCOPED_TRACE(row.assignment);
    Options options;
    options.model = row.model;
    Simulator sim(options);
    std::string error;
    EXPECT_FALSE(sim.SetOperand(row.assignment, &error));
    EXPECT_FALSE(error.empty());
    // A refusal must leave all 65536 bytes untouched, not just the addressed ones, and must always
    // report a reason.
    EXPECT_EQ(sim.Image(), std::vector<uint8_t>(65536, 0));
  }
  Simulator sim(Options{});
  // An operand the model does not have reads as no value rather than as zero.
  EXPECT_EQ(sim.Operand("MW4096"), std::nullopt);
  EXPECT_EQ(sim.Operand("nonsense"), std::nullopt);
}

}  // namespace
}  // namespace tavro::sim
