// Plans without a driver instance: the memory map's descriptors of plain
// operands must be the driver's own, over every plain operand of both
// models, and a plan of plain operands starts no driver at all.
#include <gtest/gtest.h>
#include <tavro/host.hpp>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "host/instance.h"
#include "host/memory_map.h"
#include "tests/host/plc_on_pty.h"

namespace tavro::test {
namespace {

using host::Model;

struct Asked {
  std::string text;
  int32_t kind;
};

// Every plain operand of an area up to `last` and beyond it, bits 16 and
// the wrong kinds included, in upper and lower case.
std::vector<Asked> PlainOperands(char area, int last) {
  std::vector<Asked> asked;
  for (int number = 0; number <= last + 2; ++number) {
    const std::string n = std::to_string(number);
    for (const int32_t kind : {0, 2, static_cast<int32_t>(KOV_KIND_DIGITAL)}) {
      asked.push_back({area + ("W" + n), kind});
      asked.push_back({area + ("B" + n + ".0"), kind});
      asked.push_back({area + ("B" + n + ".8"), kind});
      for (int bit = 0; bit <= 16; ++bit) asked.push_back({area + (n + "." + std::to_string(bit)), kind});
    }
  }
  const size_t upper = asked.size();
  for (size_t i = 0; i < upper; i += 7) {
    Asked lower = asked[i];
    std::transform(lower.text.begin(), lower.text.end(), lower.text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    asked.push_back(lower);
  }
  return asked;
}

TEST(AddressTable, EqualsTheDriverOverEveryPlainOperand) {
  for (const host::ModelRow& row : host::kModelTable) {
    const Model model = row.model;
    SCOPED_TRACE(host::ModelName(model));
    host::Instance instance;
    ASSERT_TRUE(instance.Load(ModulePath()));
    const ::LineSettings settings{9600, 8, 2, 0};
    ASSERT_TRUE(instance.Start(-1, model, {}, "", settings, 100, ""));
    size_t placed = 0;
    for (const char area : {'I', 'Q', 'M'}) {
      int last = -1;
      for (const host::MemoryStretch& stretch : row.Stretches()) {
        if (stretch.area != area) continue;
        last = std::max(last, static_cast<int>(stretch.first_number + (stretch.last_byte - stretch.first_byte) / 2));
      }
      for (const Asked& asked : PlainOperands(area, last)) {
        const auto table = host::TableDescriptor(model, asked.text, asked.kind);
        const auto driver = instance.Single(asked.text, asked.kind);
        // Every plain operand the driver takes, the table places, and alike.
        ASSERT_EQ(table.has_value(), driver.ok()) << asked.text << " kind " << asked.kind;
        if (!table) continue;
        ++placed;
        ASSERT_EQ(table->area, driver->area) << asked.text;
        ASSERT_EQ(table->address, driver->address) << asked.text;
        ASSERT_EQ(table->bit, driver->bit) << asked.text;
        ASSERT_EQ(table->width, driver->width) << asked.text;
      }
    }
    EXPECT_GT(placed, 0u);
  }
}

TEST(AddressTable, OtherFormsAreLeftToTheDriver) {
  for (const char* text :
       {"MW012", "MW 12", "MW+12", "MB12", "M12", "MB12.08", "M12.03", "MW12 ", "", "XW1", "MW12.0", "MW99999999"}) {
    EXPECT_FALSE(host::TableDescriptor(Model::kPs32, text, 0)) << text;
    EXPECT_FALSE(host::TableDescriptor(Model::kPs32, text, KOV_KIND_DIGITAL)) << text;
  }
}

// A plan of plain operands is the plan the driver checks, made without a
// driver instance (no driver line is logged); another form of the same
// operand is planned with the driver, to the same reads.
TEST(AddressTable, PlainOperandsArePlannedWithoutADriver) {
  std::vector<std::string> lines;
  host::SetLogCallback([&](const host::LogLine& line, int32_t) { lines.push_back(line.text); });
  host::PlanOptions options;
  options.module_path = ModulePath();
  const std::vector<host::Point> plain = {{"MW12", host::Type::kUInt16},
                                          {"M13.2", host::Type::kBit},
                                          {"MW14", host::Type::kFloat},
                                          {"MB20.8", host::Type::kInt8}};
  const auto by_table = host::MakePlan(plain, Model::kPs306, options);
  const size_t logged_by_table = lines.size();
  std::vector<host::Point> other = plain;
  other[0].operand = "MW012";
  const auto by_driver = host::MakePlan(other, Model::kPs306, options);
  host::SetLogCallback(nullptr);
  ASSERT_TRUE(by_table) << by_table.error().message;
  ASSERT_TRUE(by_driver) << by_driver.error().message;
  EXPECT_EQ(logged_by_table, 0u);
  EXPECT_GT(lines.size(), 0u) << "the driver was not asked about MW012";
  auto reads = [](const host::Plan& plan) {
    std::string text;
    for (const host::PlannedRead& read : plan.reads) {
      text += read.operand + " x " + std::to_string(read.count) + " " + std::to_string(read.first_byte) + "\n";
      for (const host::Served& served : read.serves) {
        text += " " + std::to_string(served.point) + "/" + std::to_string(served.part) + "@" +
                std::to_string(served.offset) + "." + std::to_string(served.bit);
      }
      text += "\n";
    }
    return text;
  };
  EXPECT_EQ(reads(*by_table), reads(*by_driver));
}

}  // namespace
}  // namespace tavro::test
