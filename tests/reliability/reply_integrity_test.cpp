// Replies that are not what they seem: late ones.

// A reply that comes after its time-out must not be taken for the answer to
// a later request. The late answer of one read is taken by that read's next
// attempt; the answer to that attempt then waits on the line. Responses carry
// no address, so unless the next transaction discards what waits before its
// first request, it stores the value of one operand as that of another.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testsupport/sim_line.h"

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

}  // namespace
}  // namespace tavro::test
