// The rules that the single and block address checks add to the parser.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "tests/addressing/address_check.h"

namespace tavro::test {
namespace {

constexpr const char* kAnalog = "TAVRO> SingleParse() Gate type should be analog 16-bit";
constexpr const char* kDigital = "TAVRO> SingleParse() Gate type should be DIGITAL";
constexpr const char* kNoBitBlocks = "TAVRO> BlockParse() digital gates not allowed as block";
constexpr const char* kTooLong = "TAVRO> BlockParse() block size should be <= 64 bytes";
constexpr const char* kGap = "TAVRO> BlockParse() block size : overlap with memory gap";

// The kind a single data point of this operand text is accepted with.
int32_t FittingKind(const char* text) { return text[1] == 'B' || text[1] == 'W' ? 0 : KOV_KIND_DIGITAL; }

struct SingleCase {
  const char* text;
  int32_t kind;
  const char* line;  // nullptr: accepted
};

const SingleCase kSingleCases[] = {
    {"MW12", 0, nullptr},  {"MW12", 1, nullptr},   {"MW12", 2, nullptr},  {"MB3.8", 1, nullptr},
    {"IB0.0", 2, nullptr}, {"M3.4", 6, nullptr},   {"MW12", 6, kAnalog},  {"MB3.8", 6, kAnalog},
    {"MW12", 3, kAnalog},  {"MW12", 4, kAnalog},   {"QB1.0", 5, kAnalog}, {"MW12", -1, kAnalog},
    {"MW12", 7, kAnalog},  {"M3.4", 0, kDigital},  {"M3.4", 2, kDigital}, {"M3.4", 3, kDigital},
    {"M3.4", 4, kDigital}, {"Q0.15", 5, kDigital}, {"M3.4", 7, kDigital}, {"I1.1", INT32_MIN, kDigital},
};

TEST(SingleAddressParser, KindMustFitTheOperandForm) {
  for (const uint8_t model : {kPs32, kPs306}) {
    for (const auto& row : kSingleCases) {
      SCOPED_TRACE(std::string(row.text) + " kind " + std::to_string(row.kind));
      const auto reference = SingleCheck(row.text, model, FittingKind(row.text));
      ASSERT_EQ(reference.result, KOV_RESULT_OK);
      const auto outcome = SingleCheck(row.text, model, row.kind);
      if (row.line == nullptr) {
        EXPECT_EQ(outcome.result, KOV_RESULT_OK);
        EXPECT_TRUE(outcome.lines.empty());
      } else {
        EXPECT_EQ(outcome.result, KOV_RESULT_REFUSED);
        EXPECT_EQ(outcome.lines, OneLine(row.line));
      }
      // A refused kind leaves the complete descriptor of the operand.
      EXPECT_EQ(outcome.descriptor, reference.descriptor);
    }
  }
}

TEST(SingleAddressParser, CountIsNotLookedAt) {
  for (const int32_t count : {INT32_MIN, -1, 0, 65, INT32_MAX}) {
    const auto outcome = SingleCheck("MW12", kPs32, 0, count);
    EXPECT_EQ(outcome.result, KOV_RESULT_OK) << count;
    EXPECT_TRUE(outcome.lines.empty()) << count;
  }
}

struct BlockCase {
  const char* text;
  uint8_t model;
  int32_t count;
  const char* line;  // nullptr: accepted
};

const BlockCase kBlockCases[] = {
    {"MB0.0", kPs32, 64, nullptr},
    {"MB0.0", kPs32, 65, kTooLong},
    {"MB0.0", kPs306, 64, nullptr},
    {"MB0.0", kPs306, 65, kTooLong},
    {"MW0", kPs32, 32, nullptr},
    {"MW0", kPs32, 33, kTooLong},
    {"IW0", kPs306, 32, nullptr},
    {"QW0", kPs306, 33, kTooLong},
    {"IB0.8", kPs32, INT32_MAX, kTooLong},
    {"MW125", kPs306, INT32_MAX, kTooLong},
    // No lower bound here: the transfers refuse such counts.
    {"MB0.0", kPs32, 0, nullptr},
    {"MW0", kPs306, -1, nullptr},
    {"MB124.8", kPs306, INT32_MIN, nullptr},

    {"M3.4", kPs32, 1, kNoBitBlocks},
    {"M3.4", kPs306, 100, kNoBitBlocks},
    {"Q0.0", kPs32, -1, kNoBitBlocks},

    // PS306/PS316 marker bytes 0x4178, 0x4179 end below the gap; 0x4200 starts above it.
    {"MB124.8", kPs306, 1, nullptr},
    {"MB124.0", kPs306, 2, nullptr},
    {"MB124.8", kPs306, 2, kGap},
    {"MB124.0", kPs306, 3, kGap},
    {"MB100.0", kPs306, 64, kGap},
    {"MB93.0", kPs306, 64, nullptr},
    {"MB93.8", kPs306, 64, kGap},
    {"MB93.0", kPs306, 65, kTooLong},
    {"MB125.0", kPs306, 64, nullptr},
    {"MB2172.8", kPs306, 64, nullptr},
    // Words 0x20BB, 0x20BC end below the gap; word 0x20BD lies in it.
    {"MW124", kPs306, 1, nullptr},
    {"MW123", kPs306, 2, nullptr},
    {"MW124", kPs306, 2, kGap},
    {"MW100", kPs306, 32, kGap},
    {"MW93", kPs306, 32, nullptr},
    {"MW94", kPs306, 32, kGap},
    {"MW125", kPs306, 32, nullptr},
    // The PS32 has no gap, and byte 0x417A is an ordinary marker byte there.
    {"MB124.8", kPs32, 2, nullptr},
    {"MB2236.0", kPs32, 2, nullptr},
    {"MB2237.8", kPs32, 64, nullptr},
    {"MB2200.0", kPs32, 64, nullptr},
    {"MW124", kPs32, 32, nullptr},
    // Inputs and outputs are never taken for markers in the gap.
    {"IB63.8", kPs306, 64, nullptr},
    {"IW63", kPs306, 32, nullptr},
    {"QB0.0", kPs306, 64, nullptr},
    {"QW0", kPs306, 32, nullptr},
    {"QB63.8", kPs32, 64, nullptr},
};

TEST(BlockAddressParser, BytesAndWordsThatFitOneTelegramAndMissTheGap) {
  for (const auto& row : kBlockCases) {
    SCOPED_TRACE(std::string(row.text) + " count " + std::to_string(row.count) + " on model " +
                 std::to_string(row.model));
    const auto parsed = SingleCheck(row.text, row.model, FittingKind(row.text));
    ASSERT_EQ(parsed.result, KOV_RESULT_OK);
    for (const int32_t kind : {0, 3, int32_t{KOV_KIND_DIGITAL}}) {
      const auto outcome = BlockCheck(row.text, row.model, row.count, kind);
      if (row.line == nullptr) {
        EXPECT_EQ(outcome.result, KOV_RESULT_OK);
        EXPECT_TRUE(outcome.lines.empty());
      } else {
        EXPECT_EQ(outcome.result, KOV_RESULT_REFUSED);
        EXPECT_EQ(outcome.lines, OneLine(row.line));
      }
      EXPECT_EQ(outcome.descriptor, parsed.descriptor);
    }
  }
}

TEST(AddressChecks, NeedInstanceAndRequest) {
  ParseRequest request{"MW12", 0, 0, 1, {}};
  InstanceBlock block;
  block->model = kPs32;
  LogCapture log;
  for (const int32_t command : {KOV_SINGLE_ADDRESS_PARSER, KOV_BLOCK_ADDRESS_PARSER}) {
    EXPECT_EQ(Kov(command, nullptr, &request), KOV_RESULT_REFUSED);
    EXPECT_EQ(Kov(command, block.get(), nullptr), KOV_RESULT_REFUSED);
  }
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace tavro::test
