// The PLC's line goes away in the middle of an exchange and comes back on the
// same path: the transaction gives up within its attempts and time-outs,
// CloseCom and ReOpenCom bring the instance back, and reads work again.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "testsupport/sim_line.h"

namespace tavro::test {
namespace {

using namespace std::chrono;

// A link name that fits a port-name field (at most 11 characters).
std::string LinkPath() { return "/tmp/tv" + std::to_string(getpid() % 10000); }

bool IsFailedAttempt(const LogLine& line, int attempt) {
  const std::string tail = ", retry " + std::to_string(attempt) + " 'MW10'";
  return line.level == KOV_LOG_DETAIL && (line.text == "TAVRO> DoRead() error sending data" + tail ||
                                          line.text == "TAVRO> DoRead() error receiving data" + tail);
}

TEST(DeviceLoss, LineGoesAwayMidExchangeAndComesBack) {
  constexpr int32_t kTimeout = 30;  // 300 ms
  for (const sim::Model model : {sim::Model::kPs32, sim::Model::kPs306}) {
    SCOPED_TRACE(model == sim::Model::kPs32 ? "PS32" : "PS306");
    SimLine line(Options(model, 7, kTimeout, LinkPath()));
    std::string error;
    ASSERT_TRUE(line.Start(&error)) << error;
    ASSERT_TRUE(line.plc().SetOperand("MW10=0x1234", &error)) << error;
    const AddressDescriptor word = line.Single("MW10", 0);
    uint8_t buffer[4] = {0xAA, 0xBB, 0xCC, 0xDD};
    IoRequest io{"MW10", 0, word, 0, 1, 0, buffer};
    ASSERT_EQ(line.Run(KOV_SINGLE_READ, &io), KOV_RESULT_OK);
    ASSERT_EQ(ValueWord(buffer), 0x1234);

    // The PLC holds back its answer; the line hangs up while the driver waits.
    line.plc().Script({sim::Fault{sim::FaultKind::kDelay, 250}});
    PutValueWord(buffer, 0x5555);
    std::thread unplug([&line] {
      std::this_thread::sleep_for(milliseconds(60));
      line.plc().Hangup();
    });
    LogCapture log;
    const auto started = steady_clock::now();
    const int32_t result = line.Run(KOV_SINGLE_READ, &io);
    const auto took = duration_cast<milliseconds>(steady_clock::now() - started);
    unplug.join();

    EXPECT_EQ(result, KOV_RESULT_FAILED);
    // Six waits for a reply and five purges at most, with room for a slow machine.
    EXPECT_LT(took.count(), 6 * kTimeout * 10 + 5 * 50 + 2000);
    EXPECT_EQ(ValueWord(buffer), 0x5555) << "a failed read stored a value";
    EXPECT_EQ(buffer[0], 0xAA);
    ASSERT_EQ(log.lines().size(), 7u);
    for (int attempt = 1; attempt <= 6; ++attempt) {
      EXPECT_TRUE(IsFailedAttempt(log.lines()[static_cast<size_t>(attempt - 1)], attempt))
          << log.lines()[static_cast<size_t>(attempt - 1)].text;
    }
    EXPECT_EQ(log.lines()[6], (LogLine{KOV_LOG_DETAIL, "TAVRO> SingleRead() , ret val is 2"}));

    // The PLC comes back on the same path with other contents. The old
    // handle is dead: reads fail until the host closes and reopens the line.
    ASSERT_TRUE(line.Replug(&error)) << error;
    ASSERT_TRUE(line.plc().SetOperand("MW10=0x4321", &error)) << error;
    EXPECT_EQ(line.Run(KOV_SINGLE_READ, &io), KOV_RESULT_FAILED);
    log.clear();
    EXPECT_EQ(line.Run(KOV_CLOSE_COM), KOV_RESULT_OK);
    EXPECT_EQ(line.Run(KOV_RE_OPEN_COM), KOV_RESULT_OK);
    ASSERT_EQ(log.lines().size(), 3u);
    EXPECT_EQ(log.lines()[0], (LogLine{KOV_LOG_DETAIL, "TAVRO> CloseCom() exited 0"}));
    EXPECT_EQ(log.lines()[2], (LogLine{KOV_LOG_DETAIL, "TAVRO> ReOpenCom() exited 0"}));
    log.clear();
    EXPECT_EQ(line.Run(KOV_SINGLE_READ, &io), KOV_RESULT_OK);
    EXPECT_EQ(ValueWord(buffer), 0x4321);
    PutValueWord(buffer, 0x0BEE);
    EXPECT_EQ(line.Run(KOV_SINGLE_WRITE, &io), KOV_RESULT_OK);
    line.Settle(500);
    EXPECT_EQ(line.plc().Operand("MW10"), 0x0BEE);
    EXPECT_TRUE(log.lines().empty());
  }
}

}  // namespace
}  // namespace tavro::test
