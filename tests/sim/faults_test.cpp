/*
 * Tests the simulator's two fault parsers. ParseFaultRates reads comma-separated KIND=RATE items
 * and an optional seed into a FaultRates, changing only the fields the text names, and reports
 * through seed_given whether a seed was among them. ParseFaultScript turns comma-separated fault
 * names, each with an optional ":N", into a vector of Fault kept in order. Both return false with
 * a message in `error` on text they cannot use, and their target is left as it was.
 */
#include "sim/faults.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavro::sim {
namespace {

// "drop" is taken for no_reply and "badlrc" for bad_lrc, and a rate of 0 is accepted.
TEST(FaultRates, SetsTheNamedRatesAndTheSeed) {
  FaultRates rates;
  rates.delay_ms = 250;
  bool seed_given = false;
  std::string error;
  ASSERT_TRUE(ParseFaultRates("drop=0.05,badlrc=0.02,bad-length=0.1,corrupt=0,seed=7", rates, seed_given, error))
      << error;
  EXPECT_DOUBLE_EQ(rates.no_reply, 0.05);
  EXPECT_DOUBLE_EQ(rates.bad_lrc, 0.02);
  EXPECT_DOUBLE_EQ(rates.bad_length, 0.1);
  EXPECT_EQ(rates.seed, 7u);
  EXPECT_TRUE(seed_given);
  EXPECT_EQ(rates.delay_ms, 250);  // what the text does not name stays

  // A text without a seed sets seed_given back to false but keeps the seed set before, 7.
  ASSERT_TRUE(ParseFaultRates("no-reply=0.5,twice=0.3", rates, seed_given, error)) << error;
  EXPECT_FALSE(seed_given);
  EXPECT_EQ(rates.seed, 7u);
  // The seed is also read in hex: 0x10 gives 16.
  ASSERT_TRUE(ParseFaultRates("seed=0x10", rates, seed_given, error)) << error;
  EXPECT_EQ(rates.seed, 16u);
}

struct RefusedRates {
  const char* text;
  const char* says;  // part of the message
};

TEST(FaultRates, RefusesWhatItCannotUseAndChangesNothing) {
  // Fault names that exist only in scripts, such as nack-confirm and ok, are refused as rates. 0.5
  // + 0.3 + 0.3 = 1.1 is over the limit of 1. 4294967296 is 2^32 and is refused just as a negative
  // or fractional seed is. A trailing or doubled comma counts as an empty item.
  const RefusedRates rows[] = {
      {"sometimes=0.1", "'sometimes=0.1' is not KIND=RATE"},
      {"no-reply", "'no-reply' is not KIND=RATE"},
      {"nack-confirm=0.1", "'nack-confirm=0.1' is not KIND=RATE"},  // a script's fault, no rate
      {"ok=0.1", "'ok=0.1' is not KIND=RATE"},
      {"no-reply=2", "the rate of no-reply is a number from 0 to 1"},
      {"delay=-0.1", "the rate of delay is a number from 0 to 1"},
      {"delay=0.1x", "not '0.1x'"},
      {"delay=", "not ''"},
      {"no-reply=0.6,delay=0.6", "the rates add up to more than 1"},
      {"twice=0.5,garbage=0.3,corrupt=0.3", "the rates add up to more than 1"},
      {"seed=-1", "the seed is a whole number"},
      {"seed=4294967296", "the seed is a whole number"},
      {"seed=7.5", "the seed is a whole number"},
      {"no-reply=0.1,", "'' is not KIND=RATE"},
      {"no-reply=0.1,,delay=0.1", "'' is not KIND=RATE"},
  };
  for (const RefusedRates& row : rows) {
    SCOPED_TRACE(row.text);
    FaultRates rates;
    // The garbage rate set before the call must survive each refusal, and no_reply stays 0 even
    // when the text names it ahead of the bad item, as in "no-reply=0.1,". Nothing is applied
    // unless the whole text is accepted.
    rates.garbage = 0.25;
    bool seed_given = false;
    std::string error;
    EXPECT_FALSE(ParseFaultRates(row.text, rates, seed_given, error));
    EXPECT_NE(error.find(row.says), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    EXPECT_DOUBLE_EQ(rates.garbage, 0.25);
    EXPECT_DOUBLE_EQ(rates.no_reply, 0);
  }
}

TEST(FaultScript, ReadsTheFaultsInOrderWithTheirParameters) {
  std::vector<Fault> script;
  std::string error;
  // Items without ':' get param -1. "nack:0x06" gives 6, so parameters are read in hex as well.
  // "drop" becomes kNoReply and "ok" becomes kNone.
  ASSERT_TRUE(ParseFaultScript("ok,drop,truncate:3,nack:0x06,nack-confirm,delay:200,badlrc", script, error)) << error;
  const std::vector<std::pair<FaultKind, int>> expected = {
      {FaultKind::kNone, -1},          {FaultKind::kNoReply, -1},     {FaultKind::kTruncate, 3},
      {FaultKind::kNackPermission, 6}, {FaultKind::kNackConfirm, -1}, {FaultKind::kDelay, 200},
      {FaultKind::kBadLrc, -1},
  };
  ASSERT_EQ(script.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(script[i].kind, expected[i].first) << i;
    EXPECT_EQ(script[i].param, expected[i].second) << i;
  }
}

TEST(FaultScript, RefusesUnknownFaultsAndBadParameters) {
  // The unknown-fault message lists every name the script accepts. A missing, non-numeric or
  // negative number after ':' is refused, and a trailing comma gives an empty, unknown name.
  const RefusedRates rows[] = {
      {"bad-lrc,sometimes",
       "unknown fault 'sometimes' (ok, no-reply, truncate, bad-lrc, bad-length, garbage, "
       "twice, delay, nack, nack-confirm, corrupt, late)"},
      {"truncate:", "'truncate:' needs a number after ':'"},
      {"truncate:x", "'truncate:x' needs a number after ':'"},
      {"garbage:-1", "'garbage:-1' needs a number after ':'"},
      {"ok,", "unknown fault ''"},
  };
  for (const RefusedRates& row : rows) {
    SCOPED_TRACE(row.text);
    // The script starts with one entry, and after a refusal it must still hold exactly that entry.
    std::vector<Fault> script = {Fault{FaultKind::kDouble}};
    std::string error;
    EXPECT_FALSE(ParseFaultScript(row.text, script, error));
    EXPECT_NE(error.find(row.says), std::string::npos) << error;
    EXPECT_EQ(script.size(), 1u);
  }
}

}  // namespace
}  // namespace tavro::sim
