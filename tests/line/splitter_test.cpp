/*
 * Tests TelegramSplitter, which is fed bytes in either direction with a time stamp and hands on
 * pieces through a callback. The fixture records each piece as a direction marker plus hex, and
 * keeps its start time. The tests show a piece ending at a known telegram length, after a silence
 * of the gap, when the other side speaks, or on Flush. WaitMs tells how long until the pending
 * piece would end by silence, or -1 when nothing is pending.
 */
#include "line/splitter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavro::line {
namespace {

using Bytes = std::vector<uint8_t>;

// The pieces a splitter hands on, as "> 0C 02 ..." and "< 06" at their start times.
class Cut : public ::testing::Test {
 protected:
  // A 20 ms gap of silence ends a piece whose length is not known.
  static constexpr double kGap = 0.02;

  void Feed(Direction direction, const Bytes& bytes, double now_s) { splitter_.Feed(direction, bytes, now_s); }
  void ToPlc(const Bytes& bytes, double now_s = 0) { Feed(Direction::kToPlc, bytes, now_s); }
  void FromPlc(const Bytes& bytes, double now_s = 0) { Feed(Direction::kFromPlc, bytes, now_s); }

  std::vector<std::string> pieces_;
  std::vector<double> starts_;
  TelegramSplitter splitter_{
      kGap, [this](const Telegram& telegram) {
        pieces_.push_back((telegram.direction == Direction::kToPlc ? "> " : "< ") + Hex(telegram.bytes));
        starts_.push_back(telegram.start_s);
      }};
};

// The read asks for 0x3014 to 0x3015, so the matching response carries two data bytes, with the
// length byte 0x02.
const Bytes kRead = {0x0C, 0x02, 0x82, 0x30, 0x14, 0x30, 0x15, 0x81};  // reads two bytes
const Bytes kResponse = {0x0C, 0x02, 0x14, 0x02, 0x12, 0x34, 0x32};
const Bytes kWrite = {0x0C, 0x02, 0x83, 0x30, 0x14, 0x30, 0x14, 0x81};
const Bytes kData = {0x0C, 0x02, 0x14, 0x01, 0x55, 0x42};

TEST_F(Cut, AnExchangeByteByByteComesOutAsItsTelegrams) {
  double now = 1.0;
  for (const Bytes* telegram : {&kWrite, &kData}) {
    for (const uint8_t byte : *telegram) ToPlc({byte}, now += 0.001);
    FromPlc({0x06}, now += 0.001);
  }
  ToPlc(kRead, now += 0.001);
  for (const uint8_t byte : kResponse) FromPlc({byte}, now += 0.001);
  EXPECT_EQ(pieces_, (std::vector<std::string>{"> 0C 02 83 30 14 30 14 81", "< 06", "> 0C 02 14 01 55 42", "< 06",
                                               "> 0C 02 82 30 14 30 15 81", "< 0C 02 14 02 12 34 32"}));
  // now is raised before each feed, so the first byte, and thus the first piece, is dated 1.001.
  EXPECT_DOUBLE_EQ(starts_.front(), 1.001);
  EXPECT_EQ(splitter_.WaitMs(now), -1);  // nothing left over
}

TEST_F(Cut, TwoTelegramsInOneReadAreTwoPieces) {
  Bytes both = kWrite;
  both.insert(both.end(), kData.begin(), kData.end());
  ToPlc(both);
  EXPECT_EQ(pieces_, (std::vector<std::string>{"> 0C 02 83 30 14 30 14 81", "> 0C 02 14 01 55 42"}));
}

TEST_F(Cut, NoiseAheadOfAResponseIsAPieceOfItsOwn) {
  ToPlc(kRead);
  Bytes noisy = {0xFF, 0xEE};
  noisy.insert(noisy.end(), kResponse.begin(), kResponse.end());
  FromPlc(noisy);
  EXPECT_EQ(pieces_, (std::vector<std::string>{"> 0C 02 82 30 14 30 15 81", "< FF EE", "< 0C 02 14 02 12 34 32"}));
}

TEST_F(Cut, APieceOfUnknownLengthEndsAtSilenceOrATurn) {
  ToPlc({0xAA, 0xBB}, 1.0);
  // The last byte came at 1.0 and the gap is 20 ms, yet WaitMs reports 21, one millisecond beyond
  // the gap.
  EXPECT_EQ(splitter_.WaitMs(1.0), 21);
  // Half the gap is not enough silence; at the full gap the two bytes are handed on.
  splitter_.EndIfSilent(1.0 + kGap / 2);
  EXPECT_TRUE(pieces_.empty());
  splitter_.EndIfSilent(1.0 + kGap);
  EXPECT_EQ(pieces_, (std::vector<std::string>{"> AA BB"}));

  // A response cut short ends when the other side speaks again.
  ToPlc(kRead, 2.0);
  // Only three of the response's seven bytes arrive. The piece stays pending until the next
  // request, which turns the direction and ends it.
  FromPlc({0x0C, 0x02, 0x14}, 2.1);
  ToPlc(kRead, 2.2);
  EXPECT_EQ(pieces_.at(2), "< 0C 02 14");
  EXPECT_EQ(pieces_.at(3), "> 0C 02 82 30 14 30 15 81");
}

TEST_F(Cut, FlushHandsOnWhatIsPending) {
  ToPlc({0x0C, 0x02, 0x82, 0x30});
  splitter_.Flush();
  // The second Flush has nothing pending, so it adds no piece.
  splitter_.Flush();
  EXPECT_EQ(pieces_, (std::vector<std::string>{"> 0C 02 82 30"}));
}

TEST(TelegramSplitter, TheGapIsThreeCharactersAndAtLeast20Ms) {
  // The gap is three 11-bit characters with a floor of 20 ms. At 9600 that is about 3.4 ms, so the
  // floor applies. At 1200 it is 33/1200, or 27.5 ms. A zero rate gives 33.0 s, the value one baud
  // would give.
  EXPECT_DOUBLE_EQ(TelegramSplitter::GapFor(9600), 0.02);
  EXPECT_DOUBLE_EQ(TelegramSplitter::GapFor(1200), 3 * 11.0 / 1200);
  EXPECT_DOUBLE_EQ(TelegramSplitter::GapFor(0), 33.0);
}

}  // namespace
}  // namespace tavro::line
