// Replies that are not what they seem: late ones and shifted ones.

// A reply that comes after its time-out must not be taken for the answer to
// a later request. The late answer of one read is taken by that read's next
// attempt; the answer to that attempt then waits on the line. Responses carry
// no address, so unless the next transaction discards what waits before its
// first request, it stores the value of one operand as that of another.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reliability/sim_line.h"

namespace tavro::test {
namespace {

TEST(StaleReply, LateAnswerIsNotTakenByTheNextRead) {
  for (const sim::Model model : {sim::Model::kPs32, sim::Model::kPs306}) {
    SCOPED_TRACE(model == sim::Model::kPs32 ? "PS32" : "PS306");
    SimLine line(Options(model, 9, 20));
    std::string error;
    ASSERT_TRUE(line.Start(&error)) << error;
    ASSERT_TRUE(line.plc().SetOperand("MW10=0x1111", &error)) << error;
    ASSERT_TRUE(line.plc().SetOperand("MW20=0x2222", &error)) << error;
    const AddressDescriptor mw10 = line.Single("MW10", 0);
    const AddressDescriptor mw20 = line.Single("MW20", 0);

    // The first answer comes 300 ms late, after the 200 ms time-out.
    line.plc().Script({sim::Fault{sim::FaultKind::kDelay, 300}});
    uint8_t buffer[4] = {};
    IoRequest first{"MW10", 0, mw10, 0, 1, 0, buffer};
    ASSERT_EQ(line.Run(KOV_SINGLE_READ, &first), KOV_RESULT_OK);
    EXPECT_EQ(ValueWord(buffer), 0x1111);
    line.Settle();

    IoRequest second{"MW20", 0, mw20, 0, 1, 0, buffer};
    PutValueWord(buffer, 0);
    LogCapture log;
    EXPECT_EQ(line.Run(KOV_SINGLE_READ, &second), KOV_RESULT_OK);
    EXPECT_EQ(ValueWord(buffer), 0x2222) << "MW20 read as the value of MW10";
    EXPECT_TRUE(log.lines().empty());
  }
}

// Noise before a response shifts it: the driver reads L + 5 bytes of which
// the first three are noise. When the response's own first byte (0x0C) falls
// where the data length stands and the one-byte block check happens to fit
// (one chance in 256), the shifted bytes pass every check the driver makes
// and are stored as the block. The simulator's garbage is FF EE DD; the PLC
// memory below is chosen so that the check fits for a block of 12 bytes.
// Disabled until the driver tells a shifted response from a good one (see
// the report to the lead).
TEST(NoiseBeforeReply, DISABLED_ShiftedResponseIsNotStored) {
  for (const sim::Model model : {sim::Model::kPs32, sim::Model::kPs306}) {
    SCOPED_TRACE(model == sim::Model::kPs32 ? "PS32" : "PS306");
    SimLine line(Options(model, 9, 20));
    std::string error;
    ASSERT_TRUE(line.Start(&error)) << error;
    const AddressDescriptor block = line.Block("MB40.0", 12);
    const uint16_t start = StartByte(block);
    // What the driver reads: FF EE DD 0C code 14 0C d0 .. d9; the check over
    // bytes 1 to 15 must equal d9.
    const uint8_t code = model == sim::Model::kPs32 ? 0x02 : 0x03;
    uint8_t check = 0xEE ^ 0xDD ^ 0x0C ^ code ^ 0x14 ^ 0x0C;
    for (int i = 0; i < 12; ++i) {
      const auto value = static_cast<uint8_t>(i < 9 ? 0x31 + i : 0x55);
      line.plc().SetByte(static_cast<uint16_t>(start + i), value);
      if (i < 9) check ^= value;
    }
    line.plc().SetByte(static_cast<uint16_t>(start + 9), check);

    line.plc().Script({sim::Fault{sim::FaultKind::kGarbage}});
    uint8_t buffer[KOV_BLOCK_MAX_BYTES] = {};
    IoRequest io{"MB40.0", 0, block, 0, 12, 0, buffer};
    const int32_t result = line.Run(KOV_BLOCK_READ, &io);
    if (result == KOV_RESULT_OK) {
      EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 12), HostBytes(line.plc(), block, 12))
          << "a response shifted by noise was stored";
    }
  }
}

}  // namespace
}  // namespace tavro::test
