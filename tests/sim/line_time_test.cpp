// The paced simulator's clock, seen through the real driver: a round of a
// read or a write takes the line time of every character in both directions
// plus the PLC's turnaround before each answer, as on a real line at 9600
// baud 8N2 -- never less, and no more than a few per cent over.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "testsupport/sim_line.h"

namespace tavro::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kBaud = 9600;
constexpr double kCharacterMs = 11 * 1000.0 / kBaud;  // start bit, 8 data bits, 2 stop bits
// The driver's own work and the wake-ups of two threads per telegram come on
// top of the line time: a few tenths of a millisecond.
constexpr double kWithin = 1.04;

struct Exchange {
  const char* name;
  int32_t command;
  const char* operand;
  int32_t count;   // 0: a single data point
  int characters;  // every character of the exchange, both directions
  int answers;     // the PLC thinks before each of them
};

// Telegram lengths: request 8, response and data telegram L + 5, acknowledgement 1.
const Exchange kExchanges[] = {
    {"single word read", KOV_SINGLE_READ, "MW10", 0, 8 + 7, 1},
    {"64-byte block read", KOV_BLOCK_READ, "MW10", 32, 8 + 69, 1},
    {"64-byte block write", KOV_BLOCK_WRITE, "MB0.0", 64, 8 + 1 + 69 + 1, 2},
};

struct Rounds {
  double fastest_ms = 1e9;
  double slowest_ms = 0;
  int count = 0;
};

// Rounds until one comes within `limit_ms` (at least five, at most a hundred):
// a machine busy with other work can delay any round, but not every one of
// them, while a clock that is off shows in every round.
Rounds Measure(SimLine& line, const Exchange& exchange, double limit_ms) {
  uint8_t buffer[64] = {};
  const AddressDescriptor descriptor =
      exchange.count == 0 ? line.Single(exchange.operand, 0) : line.Block(exchange.operand, exchange.count);
  IoRequest io{exchange.operand, 0, descriptor, 0, std::max(exchange.count, 1), 0, buffer};
  Rounds rounds;
  while (rounds.count < 100 && (rounds.count < 5 || rounds.fastest_ms > limit_ms)) {
    const auto start = Clock::now();
    EXPECT_EQ(line.Run(exchange.command, &io), KOV_RESULT_OK);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    rounds.fastest_ms = std::min(rounds.fastest_ms, ms);
    rounds.slowest_ms = std::max(rounds.slowest_ms, ms);
    ++rounds.count;
  }
  return rounds;
}

TEST(LineTime, RoundTakesTheLineTimeOfBothDirectionsAndTheTurnaround) {
  for (const int turnaround_ms : {0, 10}) {
    LineOptions options = Options(sim::Model::kPs32, 60 + turnaround_ms, 100, {}, kBaud);
    options.turnaround_ms = turnaround_ms;
    SimLine line(options);
    std::string error;
    ASSERT_TRUE(line.Start(&error)) << error;
    for (const Exchange& exchange : kExchanges) {
      const double line_ms = exchange.characters * kCharacterMs + exchange.answers * turnaround_ms;
      SCOPED_TRACE(std::string(exchange.name) + ", turnaround " + std::to_string(turnaround_ms) + " ms, line time " +
                   std::to_string(line_ms) + " ms");
      const Rounds rounds = Measure(line, exchange, line_ms * kWithin);
      // A round can never beat the line; the slack covers the clock's
      // nanosecond rounding only.
      EXPECT_GE(rounds.fastest_ms, line_ms - 0.01);
      EXPECT_LE(rounds.fastest_ms, line_ms * kWithin) << "slowest " << rounds.slowest_ms << " ms of " << rounds.count;
      std::printf("[ figures  ] %-20s turnaround %2d ms: line %6.2f ms, fastest of %2d rounds %6.2f ms (%+.1f %%)\n",
                  exchange.name, turnaround_ms, line_ms, rounds.count, rounds.fastest_ms,
                  100 * (rounds.fastest_ms / line_ms - 1));
    }
  }
}

}  // namespace
}  // namespace tavro::test
