// The rules the host header itself carries.
#include <gtest/gtest.h>
#include <tavro/kov.h>

namespace {

struct AreaCase {
  int32_t area;
  bool word;
};

// Only bits 8 to 15 holding 'W' make a word operand: the area letter does not
// count, and neither may anything above bit 15.
TEST(HostRecords, WordOperandsHaveWInBits8To15AndNothingAbove) {
  const AreaCase cases[] = {
      {'M', false},          {'M' | 0x5700, true},  {'I' | 0x5700, true},   {'Q' | 0x5700, true},  {0x5700, true},
      {'M' | 0x5800, false}, {'M' | 0x1700, false}, {'M' | 0x15700, false}, {'M' | 0x4D00, false}, {-1, false},
  };
  for (const AreaCase& c : cases) {
    const AddressDescriptor descriptor{0, c.area, 12, -1, c.word ? 16 : 8};
    EXPECT_EQ(KovIsWordOperand(&descriptor) != 0, c.word) << std::hex << "area 0x" << c.area;
  }
}

}  // namespace
