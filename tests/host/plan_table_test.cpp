// Plans for hand-picked point lists on both models: which reads the planner
// makes, and which refusals it reports. The driver checks every block, so a
// plan here is also one the driver accepts.
#include <gtest/gtest.h>
#include <tavro/host.hpp>

#include <string>
#include <vector>

#include "tests/host/plc_on_pty.h"

namespace tavro::test {
namespace {

using host::Model;
using host::Point;
using host::Type;
using std::chrono::microseconds;

std::vector<std::string> Reads(const host::Plan& plan) {
  std::vector<std::string> reads;
  for (const auto& read : plan.reads) {
    reads.push_back(read.block ? "block " + read.operand + " x " + std::to_string(read.count)
                               : "single " + read.operand);
  }
  return reads;
}

std::vector<Point> Words(std::initializer_list<const char*> operands, Type type = Type::kUInt16) {
  std::vector<Point> points;
  for (const char* operand : operands) points.push_back(Point{operand, type, host::WordOrder::kLowWordFirst});
  return points;
}

host::PlanOptions Options(microseconds turnaround = microseconds(5000), bool merge = true) {
  host::PlanOptions options;
  options.cost.turnaround = turnaround;
  options.merge = merge;
  options.module_path = ModulePath();
  return options;
}

struct PlanCase {
  const char* name;
  std::vector<Point> points;
  host::PlanOptions options;
  std::vector<std::string> ps32;
  std::vector<std::string> ps306;
};

std::vector<PlanCase> Cases() {
  return {
      {"adjacent words", Words({"MW10", "MW11"}), Options(), {"block MB10.8 x 4"}, {"block MB10.0 x 4"}},
      {"adjacent words, point by point",
       Words({"MW10", "MW11"}),
       Options(microseconds(5000), false),
       {"single MW10", "single MW11"},
       {"single MW10", "single MW11"}},
      {"bit inside a byte already read",
       {Point{"MB3.8", Type::kUInt8}, Point{"M3.12", Type::kBit}},
       Options(),
       {"block MB3.8 x 1"},
       {"block MB3.8 x 1"}},
      {"bit inside a word already read",
       {Point{"MW3", Type::kInt16}, Point{"M3.4", Type::kBit}},
       Options(),
       {"block MB3.8 x 2"},
       {"block MB3.0 x 2"}},
      {"a lone bit is its own single read", {Point{"M3.4", Type::kBit}}, Options(), {"single M3.4"}, {"single M3.4"}},
      {"bytes either side of the memory gap",
       {Point{"MB124.8", Type::kUInt8}, Point{"MB125.0", Type::kUInt8}},
       Options(),
       {"block MB124.8 x 4"},
       {"single MB124.8", "single MB125.0"}},
      {"a 32-bit point over the memory gap",
       Words({"MW124"}, Type::kInt32),
       Options(),
       {"block MB124.8 x 4"},
       {"single MW124", "single MW125"}},
      {"the last marker byte before the gap next to the first output",
       {Point{"MB124.8", Type::kUInt8}, Point{"QB0.0", Type::kUInt8}},
       Options(),
       {"single QB0.0", "single MB124.8"},
       {"single QB0.0", "single MB124.8"}},
      {"an area's last bytes", Words({"QW62", "QW63"}), Options(), {"block QB62.8 x 4"}, {"block QB62.0 x 4"}},
      {"last input word next to the first output word",
       Words({"IW63", "QW0"}),
       Options(),
       {"single IW63", "single QW0"},
       {"single IW63", "single QW0"}},
      {"a float is one block of its two words",
       Words({"MW20"}, Type::kFloat),
       Options(),
       {"block MB20.8 x 4"},
       {"block MB20.0 x 4"}},
      // Without turnaround another telegram costs 13 characters: a gap of 12
      // bytes is read along, one of 14 is not. A 5 ms turnaround at 9600 baud
      // 8N2 is worth 4.4 characters more.
      {"gap of 12 bytes, no turnaround",
       Words({"MW0", "MW7"}),
       Options(microseconds(0)),
       {"block MB0.8 x 16"},
       {"block MB0.0 x 16"}},
      // A gap of 13 costs exactly another telegram: the tie goes to the fewer
      // reads, whatever the sizes of the points.
      {"gap of 13 bytes between two bytes, no turnaround",
       Words({"MB0.0", "MB7.0"}, Type::kUInt8),
       Options(microseconds(0)),
       {"block MB0.0 x 15"},
       {"block MB0.0 x 15"}},
      {"gap of 14 bytes, no turnaround",
       Words({"MW0", "MW8"}),
       Options(microseconds(0)),
       {"single MW0", "single MW8"},
       {"single MW0", "single MW8"}},
      {"gap of 16 bytes, 5 ms turnaround",
       Words({"MW0", "MW9"}),
       Options(),
       {"block MB0.8 x 20"},
       {"block MB0.0 x 20"}},
      {"gap of 18 bytes, 5 ms turnaround",
       Words({"MW0", "MW10"}),
       Options(),
       {"single MW0", "single MW10"},
       {"single MW0", "single MW10"}},
  };
}

TEST(PlanTable, HandPickedPointsOnBothModels) {
  for (const PlanCase& c : Cases()) {
    for (const Model model : {Model::kPs32, Model::kPs306}) {
      SCOPED_TRACE(std::string(c.name) + " on " + host::ModelName(model));
      auto plan = host::MakePlan(c.points, model, c.options);
      ASSERT_TRUE(plan.ok()) << plan.error().message;
      EXPECT_EQ(Reads(*plan), model == Model::kPs32 ? c.ps32 : c.ps306) << host::FormatPlan(*plan);
    }
  }
}

// Every part of every point is served exactly once, and a bit served from
// a block names its bit and its byte.
TEST(PlanTable, BlocksServeEachPartOnceAtItsOffset) {
  const std::vector<Point> points = {Point{"MW3", Type::kInt16}, Point{"M3.4", Type::kBit}, Point{"M3.12", Type::kBit},
                                     Point{"MW5", Type::kFloat}};
  for (const Model model : {Model::kPs32, Model::kPs306}) {
    SCOPED_TRACE(host::ModelName(model));
    auto plan = host::MakePlan(points, model, Options());
    ASSERT_TRUE(plan.ok()) << plan.error().message;
    ASSERT_EQ(plan->reads.size(), 1u) << host::FormatPlan(*plan);
    const auto& read = plan->reads.front();
    EXPECT_EQ(read.count, 8);  // MW3 to MW6
    std::vector<std::string> serves;
    for (const auto& served : read.serves) {
      serves.push_back(std::to_string(served.point) + "/" + std::to_string(served.part) + "@" +
                       std::to_string(served.offset) + "." + std::to_string(served.bit));
    }
    // M3.4 is bit 4 of the low byte: odd on a PS32, even on a PS306/PS316.
    const std::vector<std::string> expected =
        model == Model::kPs32 ? std::vector<std::string>{"0/0@0.-1", "2/0@0.4", "1/0@1.4", "3/0@4.-1", "3/1@6.-1"}
                              : std::vector<std::string>{"0/0@0.-1", "1/0@0.4", "2/0@1.4", "3/0@4.-1", "3/1@6.-1"};
    EXPECT_EQ(serves, expected);
  }
}

TEST(PlanTable, SixtyFiveBytesInARowTakeTwoBlocks) {
  for (const Model model : {Model::kPs32, Model::kPs306}) {
    SCOPED_TRACE(host::ModelName(model));
    std::vector<Point> points;
    for (int i = 0; i < 65; ++i) {
      // Byte i of marker memory: the high byte of a word comes first on a PS32.
      const bool high_first = (i % 2 == 0) == (model == Model::kPs32);
      points.push_back(Point{"MB" + std::to_string(i / 2) + (high_first ? ".8" : ".0"), Type::kUInt8});
    }
    auto plan = host::MakePlan(points, model, Options());
    ASSERT_TRUE(plan.ok()) << plan.error().message;
    ASSERT_EQ(plan->reads.size(), 2u) << host::FormatPlan(*plan);
    std::vector<int> served(points.size(), 0);
    for (const auto& read : plan->reads) {
      EXPECT_LE(read.count, 64);
      for (const auto& s : read.serves) ++served[s.point];
    }
    EXPECT_EQ(plan->reads[0].count + plan->reads[1].count, 65);
    for (size_t i = 0; i < served.size(); ++i) EXPECT_EQ(served[i], 1) << points[i].operand;
  }
}

// A block ends at the last byte the points need, so it never reaches past
// the area, even where the next area follows without a byte between.
TEST(PlanTable, BlocksStayInsideTheirArea) {
  const std::vector<Point> points = {Point{"IW60", Type::kUInt16}, Point{"IW63", Type::kUInt16},
                                     Point{"QW0", Type::kUInt16}, Point{"QW63", Type::kUInt16},
                                     Point{"QW61", Type::kUInt16}};
  struct Area {
    char letter;
    uint16_t first, last;
  };
  for (const Model model : {Model::kPs32, Model::kPs306}) {
    SCOPED_TRACE(host::ModelName(model));
    const std::vector<Area> areas = model == Model::kPs32
                                        ? std::vector<Area>{{'I', 0x6000, 0x607F}, {'Q', 0x6080, 0x60FF}}
                                        : std::vector<Area>{{'I', 0x4000, 0x407F}, {'Q', 0x4180, 0x41FF}};
    auto plan = host::MakePlan(points, model, Options());
    ASSERT_TRUE(plan.ok()) << plan.error().message;
    EXPECT_EQ(plan->reads.size(), 3u) << host::FormatPlan(*plan);
    for (const auto& read : plan->reads) {
      for (const Area& area : areas) {
        if (area.letter != read.area) continue;
        EXPECT_GE(read.first_byte, area.first) << read.operand;
        EXPECT_LE(read.last_byte, area.last) << read.operand;
      }
    }
    EXPECT_EQ(plan->reads.back().last_byte, areas[1].last);
  }
}

struct RefusalCase {
  Model model;
  Point point;
  host::Reason reason;
  const char* message_part;
};

TEST(PlanTable, PointsThePlannerRefuses) {
  const std::vector<RefusalCase> cases = {
      {Model::kPs32, Point{"MX12", Type::kUInt16}, host::Reason::kOperandRefused, "Illegal character 1"},
      {Model::kPs32, Point{"MW12", Type::kBit}, host::Reason::kTypeMismatch, "MW12 is a word operand"},
      {Model::kPs32, Point{"M3.4", Type::kUInt8}, host::Reason::kTypeMismatch, "needs a byte operand"},
      {Model::kPs306, Point{"MB3.8", Type::kInt16}, host::Reason::kTypeMismatch, "needs a word operand"},
      {Model::kPs32, Point{"MW4095", Type::kInt32}, host::Reason::kOperandRefused, "needs the next word MW4096"},
      {Model::kPs306, Point{"MW2172", Type::kFloat}, host::Reason::kOperandRefused, "needs the next word MW2173"},
      {Model::kPs306, Point{"MW2173", Type::kUInt16}, host::Reason::kOperandRefused, "M address out of range"},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.point.operand + " on " + host::ModelName(c.model));
    auto plan = host::MakePlan({Point{"MW1", Type::kUInt16}, c.point}, c.model, Options());
    ASSERT_FALSE(plan.ok());
    EXPECT_EQ(plan.error().reason, c.reason);
    EXPECT_NE(plan.error().message.find(c.message_part), std::string::npos) << plan.error().message;
  }
}

TEST(PlanTable, CostModelFollowsTheLine) {
  host::SerialSettings settings;  // 9600 8N2
  const auto cost = host::CostModel::For(settings, microseconds(0));
  EXPECT_EQ(cost.bits_per_character, 11);
  // A single word: 8 characters out, 7 back.
  EXPECT_EQ(cost.ReadTime(2).count(), 15 * 11 * 1000000 / 9600);
  EXPECT_EQ(cost.ReadTime(64).count(), 77 * 11 * 1000000 / 9600);
  settings.stop_bits = host::StopBits::kOne;
  settings.parity = host::Parity::kEven;
  settings.baud = 19200;
  EXPECT_EQ(host::CostModel::For(settings).bits_per_character, 11);
  settings.parity = host::Parity::kNone;
  EXPECT_EQ(host::CostModel::For(settings).bits_per_character, 10);
  EXPECT_EQ(host::CostModel::For(settings, microseconds(3000)).ReadTime(1).count(), 14 * 10 * 1000000 / 19200 + 3000);
}

TEST(PlanTable, PrintedPlanNamesReadsAndPoints) {
  auto plan = host::MakePlan({Point{"MW10", Type::kUInt16}, Point{"M11.3", Type::kBit}, Point{"MW12", Type::kFloat},
                              Point{"I0.0", Type::kBit}},
                             Model::kPs32, Options());
  ASSERT_TRUE(plan.ok()) << plan.error().message;
  const std::string text = host::FormatPlan(*plan);
  EXPECT_NE(text.find("4 points in 2 reads on a PS32"), std::string::npos) << text;
  EXPECT_NE(text.find("single I0.0          I 0x6001        I0.0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("block  MB10.8 x 8    M 0x3014-0x301B MW10 M11.3 MW12:float\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace tavro::test
