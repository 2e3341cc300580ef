// Seeded random point lists on a random memory image: every value a planned
// round decodes from its blocks equals what a single read of the point's
// operand gives through the driver, on both models and for every type.
#include <gtest/gtest.h>
#include <tavro/host.hpp>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/host/plc_on_pty.h"

namespace tavro::test {
namespace {

using host::Model;
using host::Point;
using host::Type;

// Area and number are kept beside the point so that Reference can name the second word of a 32-bit
// type without parsing the operand text.
struct Drawn {
  Point point;
  char area;
  int number;  // the operand number; the second word of 32-bit types is number + 1
};

int Limit(Model model, char area) { return area != 'M' ? 63 : model == Model::kPs32 ? 4095 : 2172; }

// Points in clusters, as a plant's tag list has them, with some scattered
// ones, some at the ends of the input and output areas and, on a PS306/PS316,
// some around the memory gap.
std::vector<Drawn> DrawPoints(std::mt19937& random, Model model, int count) {
  constexpr Type kTypes[] = {Type::kBit,    Type::kInt8,  Type::kUInt8,  Type::kInt16,
                             Type::kUInt16, Type::kInt32, Type::kUInt32, Type::kFloat};
  auto uniform = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
  std::vector<Drawn> points;
  int centre = 0;
  char area = 'M';
  for (int i = 0; i < count; ++i) {
    if (i % 8 == 0) {  // a new cluster
      const int pick = uniform(0, 9);
      area = pick < 6 ? 'M' : pick < 8 ? 'I' : 'Q';
      const int limit = Limit(model, area);
      centre = uniform(0, limit);
      // Pick 5 always means M, so on a PS306 about one cluster in ten is centred in 118 to 131,
      // around the memory gap.
      if (pick == 5 && model == Model::kPs306) centre = uniform(118, 131);
      if (area != 'M' && uniform(0, 2) == 0) centre = limit - 2;
    }
    const Type type = kTypes[uniform(0, 7)];
    const bool wide = type == Type::kInt32 || type == Type::kUInt32 || type == Type::kFloat;
    // Wide types read a second word, number + 1, so their limit is one lower; a float in M on a
    // PS32 is at most MW4094.
    const int limit = Limit(model, area) - (wide ? 1 : 0);
    // One point in four is scattered over the whole area, and the rest lie within ±6 of the
    // centre; the clamp folds overshoot onto the ends, so centre 61 plus 6 becomes 63, or 62 for a
    // wide type.
    const int number = std::clamp(uniform(0, 3) == 0 ? uniform(0, limit) : centre + uniform(-6, 6), 0, limit);
    std::string operand(1, area);
    if (type == Type::kBit) {
      operand += std::to_string(number) + "." + std::to_string(uniform(0, 15));
    } else if (type == Type::kInt8 || type == Type::kUInt8) {
      operand += "B" + std::to_string(number) + (uniform(0, 1) ? ".8" : ".0");
    } else {
      operand += "W" + std::to_string(number);
    }
    const auto order = uniform(0, 1) ? host::WordOrder::kLowWordFirst : host::WordOrder::kHighWordFirst;
    points.push_back(Drawn{Point{operand, type, order}, area, number});
  }
  return points;
}

// What single reads through the driver give for the point.
host::Value Reference(host::Line& line, const Drawn& drawn) {
  const Point& point = drawn.point;
  host::Value value;
  // A failed read is recorded as a test failure but yields 0, so the other points are still
  // compared.
  auto read = [&](const std::string& operand, bool is_signed) {
    auto result = line.Read(operand, is_signed ? host::Signedness::kSigned : host::Signedness::kUnsigned);
    EXPECT_TRUE(result.ok()) << operand << ": " << result.error().message;
    return result.ok() ? *result : 0;
  };
  switch (point.type) {
    case Type::kBit:
    case Type::kUInt8:
    case Type::kUInt16:
      value.number = read(point.operand, false);
      value.raw = static_cast<uint32_t>(value.number);
      return value;
    case Type::kInt8:
    case Type::kInt16: {
      value.number = read(point.operand, true);
      // For signed 8- and 16-bit types, raw is the unsigned read, so the sign extension shows only
      // in number.
      value.raw = static_cast<uint32_t>(read(point.operand, false));
      return value;
    }
    default:
      break;
  }
  const auto first = static_cast<uint32_t>(read(point.operand, false));
  const auto second =
      static_cast<uint32_t>(read(std::string(1, drawn.area) + "W" + std::to_string(drawn.number + 1), false));
  // With low word first, the second word is the high half: first 0x1234 and second 0xABCD give
  // 0xABCD1234, and high word first gives 0x1234ABCD.
  value.raw = point.word_order == host::WordOrder::kLowWordFirst ? second << 16 | first : first << 16 | second;
  if (point.type == Type::kInt32) {
    value.number = static_cast<int32_t>(value.raw);
  } else if (point.type == Type::kUInt32) {
    value.number = value.raw;
  } else {
    float real;
    std::memcpy(&real, &value.raw, sizeof real);
    value.number = real;
  }
  return value;
}

TEST(PlanProperty, PlannedValuesEqualSingleReads) {
  constexpr int kSeeds = 6;
  constexpr int kPoints = 48;
  for (const Model model : {Model::kPs32, Model::kPs306}) {
    PlcOnPty plc(model);
    host::Line line;
    ASSERT_TRUE(line.Open(plc.Config()).ok());
    for (uint32_t seed = 1; seed <= kSeeds; ++seed) {
      SCOPED_TRACE(std::string(host::ModelName(model)) + ", seed " + std::to_string(seed));
      std::mt19937 random(seed);
      // The image is filled from the same generator before the points are drawn, so each seed
      // fixes both.
      plc.RandomImage(random);
      const std::vector<Drawn> drawn = DrawPoints(random, model, kPoints);
      std::vector<Point> points;
      for (const Drawn& d : drawn) points.push_back(d.point);
      host::PlanOptions options;
      options.module_path = ModulePath();
      auto merged = host::MakePlan(points, model, options);
      ASSERT_TRUE(merged.ok()) << merged.error().message;
      options.merge = false;
      // Without merging, the plan must need strictly more reads than the merged plan, so merging
      // has to join some neighbours for every seed.
      auto single = host::MakePlan(points, model, options);
      ASSERT_TRUE(single.ok()) << single.error().message;
      EXPECT_LT(merged->reads.size(), single->reads.size()) << host::FormatPlan(*merged);

      const host::Round round = line.Poll(*merged);
      // Both plans are polled on the same image, and each of their values is checked against one
      // reference.
      const host::Round by_point = line.Poll(*single);
      EXPECT_EQ(round.reads, static_cast<int>(merged->reads.size()));
      EXPECT_EQ(round.failed_reads, 0);
      ASSERT_EQ(round.values.size(), points.size());
      for (size_t i = 0; i < points.size(); ++i) {
        SCOPED_TRACE(points[i].operand + " as " + host::TypeName(points[i].type));
        const host::Value expected = Reference(line, drawn[i]);
        for (const host::Round* r : {&round, &by_point}) {
          const host::PointValue& got = r->values[i];
          ASSERT_EQ(got.quality, host::Quality::kGood) << got.error.message;
          EXPECT_EQ(got.value.raw, expected.raw);
          // Only a NaN differs from itself, so NaN floats are checked by their raw bits alone.
          if (points[i].type != Type::kFloat || expected.number == expected.number) {
            EXPECT_EQ(got.value.number, expected.number);
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace tavro::test
