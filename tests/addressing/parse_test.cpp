// The operand address grammar, the limits per model and the memory maps,
// seen through the address checks of the loaded module.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/addressing/address_check.h"

namespace tavro::test {
namespace {

constexpr int32_t U = kUntouched;
constexpr int32_t kWord = KOV_AREA_WORD;

struct Accepted {
  const char* text;
  uint8_t model;
  int32_t area;
  int32_t address;
  int32_t bit;
  int32_t width;
};

const Accepted kAccepted[] = {
    {"M3.4", kPs32, 'M', 0x3007, 4, 8},
    {"M12.3", kPs32, 'M', 0x3019, 3, 8},
    {"M12.11", kPs32, 'M', 0x3018, 3, 8},
    {"M12.15", kPs32, 'M', 0x3018, 7, 8},
    {"M12.05", kPs32, 'M', 0x3019, 5, 8},
    {"M12.3.4", kPs32, 'M', 0x3019, 3, 8},
    {"MB12.0", kPs32, 'M', 0x3019, -1, 8},
    {"MB12.08", kPs32, 'M', 0x3019, -1, 8},
    {"MB12.8", kPs32, 'M', 0x3018, -1, 8},
    {"MB2237.8", kPs32, 'M', 0x417A, -1, 8},
    {"mw12", kPs32, kWord | 'M', 0x180C, -1, 16},
    {"MW12", kPs32, kWord | 'M', 0x180C, -1, 16},
    {"MW1", kPs32, kWord | 'M', 0x1801, -1, 16},
    {"MW0012", kPs32, kWord | 'M', 0x180C, -1, 16},
    {"MW00012", kPs32, kWord | 'M', 0x1801, -1, 16},
    {"MW12345", kPs32, kWord | 'M', 0x1CD2, -1, 16},
    {"MW4095", kPs32, kWord | 'M', 0x27FF, -1, 16},
    {"M4095.0", kPs32, 'M', 0x4FFF, 0, 8},
    {"M2173.0", kPs32, 'M', 0x40FB, 0, 8},
    {"I0.0", kPs32, 'I', 0x6001, 0, 8},
    {"I63.15", kPs32, 'I', 0x607E, 7, 8},
    {"ib0.8", kPs32, 'I', 0x6000, -1, 8},
    {"Q5.9", kPs32, 'Q', 0x608A, 1, 8},
    {"Q63.15", kPs32, 'Q', 0x60FE, 7, 8},
    {"QW63", kPs32, kWord | 'Q', 0x307F, -1, 16},

    {"M3.4", kPs306, 'M', 0x4086, 4, 8},
    {"M12.3", kPs306, 'M', 0x4098, 3, 8},
    {"M12.11", kPs306, 'M', 0x4099, 3, 8},
    {"MB12.8", kPs306, 'M', 0x4099, -1, 8},
    {"mw12", kPs306, kWord | 'M', 0x204C, -1, 16},
    {"MB124.0", kPs306, 'M', 0x4178, -1, 8},
    {"MB124.8", kPs306, 'M', 0x4179, -1, 8},
    {"M124.15", kPs306, 'M', 0x4179, 7, 8},
    {"MB125.0", kPs306, 'M', 0x4200, -1, 8},
    {"M125.0", kPs306, 'M', 0x4200, 0, 8},
    {"M2172.15", kPs306, 'M', 0x51FF, 7, 8},
    {"MW124", kPs306, kWord | 'M', 0x20BC, -1, 16},
    {"MW125", kPs306, kWord | 'M', 0x2100, -1, 16},
    {"MW2172", kPs306, kWord | 'M', 0x28FF, -1, 16},
    {"I63.15", kPs306, 'I', 0x407F, 7, 8},
    {"IB0.8", kPs306, 'I', 0x4001, -1, 8},
    {"IW63", kPs306, kWord | 'I', 0x203F, -1, 16},
    {"QW0", kPs306, kWord | 'Q', 0x20C0, -1, 16},
    {"Q63.15", kPs306, 'Q', 0x41FF, 7, 8},
};

TEST(Parse, AcceptedTextsGiveTheirDescriptorOnBothModels) {
  for (const auto& row : kAccepted) {
    const int32_t kind = row.bit == -1 ? 0 : KOV_KIND_DIGITAL;
    const auto outcome = SingleCheck(row.text, row.model, kind);
    SCOPED_TRACE(std::string(row.text) + " on model " + std::to_string(row.model));
    EXPECT_EQ(outcome.result, KOV_RESULT_OK);
    EXPECT_EQ(outcome.descriptor, (Fields{0, row.area, row.address, row.bit, row.width}));
    EXPECT_TRUE(outcome.lines.empty());
  }
}

struct Refused {
  const char* text;
  uint8_t model;
  const char* line;
  Fields descriptor;  // as left by the refusal, U where untouched
};

const Refused kRefused[] = {
    {"MW", kPs32, "TAVRO> Parse() wrong length address string 'MW'", {U, U, U, U, U}},
    {"", kPs32, "TAVRO> Parse() wrong length address string ''", {U, U, U, U, U}},
    {"M1234.150", kPs306, "TAVRO> Parse() wrong length address string 'M1234.150'", {U, U, U, U, U}},
    {"mw1234567", kPs32, "TAVRO> Parse() wrong length address string 'MW1234567'", {U, U, U, U, U}},

    {"xw12", kPs32, "TAVRO> Parse() Illegal character 0 in 'XW12'", {U, U, U, U, U}},
    {"MX12", kPs32, "TAVRO> Parse() Illegal character 1 in 'MX12'", {U, U, U, U, U}},
    {"MWW1", kPs32, "TAVRO> Parse() Illegal character 2 in 'MWW1'", {U, U, U, U, U}},
    {"M12.3A", kPs306, "TAVRO> Parse() Illegal character 5 in 'M12.3A'", {U, U, U, U, U}},
    {"M1234.1.", kPs32, "TAVRO> Parse() Illegal character 7 in 'M1234.1.'", {U, U, U, U, U}},
    {"M 12", kPs32, "TAVRO> Parse() Illegal character 1 in 'M 12'", {U, U, U, U, U}},
    {"MW 12", kPs32, "TAVRO> Parse() Illegal character 2 in 'MW 12'", {U, U, U, U, U}},
    {"MW-1", kPs32, "TAVRO> Parse() Illegal character 2 in 'MW-1'", {U, U, U, U, U}},
    {"qw1+", kPs32, "TAVRO> Parse() Illegal character 3 in 'QW1+'", {U, U, U, U, U}},
    // Only a to z are upper-cased; other bytes are quoted as they came.
    {"m\xE9"
     "12",
     kPs32,
     "TAVRO> Parse() Illegal character 1 in 'M\xE9"
     "12'",
     {U, U, U, U, U}},

    {"M12", kPs32, "TAVRO> Parse() illegal bit address, 'M12'", {0, 'M', U, -1, U}},
    {"m1.", kPs32, "TAVRO> Parse() illegal bit address, 'M1.'", {0, 'M', U, -1, U}},
    {"M12345.1", kPs32, "TAVRO> Parse() illegal bit address, 'M12345.1'", {0, 'M', U, -1, U}},
    {"M1..2", kPs306, "TAVRO> Parse() illegal bit address, 'M1..2'", {0, 'M', U, -1, U}},
    {"M12.16", kPs32, "TAVRO> Parse() bit number out of range, 'M12.16'", {0, 'M', U, -1, U}},
    {"q1.99", kPs306, "TAVRO> Parse() bit number out of range, 'Q1.99'", {0, 'Q', U, -1, U}},
    {"MB12", kPs32, "TAVRO> Parse() illegal byte address, 'MB12'", {0, 'M', U, -1, U}},
    {"MB123456", kPs32, "TAVRO> Parse() illegal byte address, 'MB123456'", {0, 'M', U, -1, U}},
    {"MB12.9", kPs32, "TAVRO> Parse() byte address should end with 0 or 8, 'MB12.9'", {0, 'M', U, -1, U}},
    {"ib3.1", kPs306, "TAVRO> Parse() byte address should end with 0 or 8, 'IB3.1'", {0, 'I', U, -1, U}},
    {"QW.", kPs32, "TAVRO> Parse() illegal word address, 'QW.'", {0, kWord | 'Q', U, -1, U}},

    {"I64.0", kPs32, "TAVRO> Parse() I address out of range, 'I64.0'", {0, 'I', U, 0, 8}},
    {"I64.0", kPs306, "TAVRO> Parse() I address out of range, 'I64.0'", {0, 'I', U, 0, 8}},
    {"IW64", kPs32, "TAVRO> Parse() I address out of range, 'IW64'", {0, kWord | 'I', U, -1, 16}},
    {"Q64.9", kPs306, "TAVRO> Parse() Q address out of range, 'Q64.9'", {0, 'Q', U, 1, 8}},
    {"qb9999.8", kPs32, "TAVRO> Parse() Q address out of range, 'QB9999.8'", {0, 'Q', U, -1, 8}},
    {"M4096.0", kPs32, "TAVRO> Parse() M address out of range, 'M4096.0'", {0, 'M', U, 0, 8}},
    {"MW4096", kPs32, "TAVRO> Parse() M address out of range, 'MW4096'", {0, kWord | 'M', U, -1, 16}},
    {"M2173.11", kPs306, "TAVRO> Parse() M address out of range, 'M2173.11'", {0, 'M', U, 3, 8}},
    {"MB2173.0", kPs306, "TAVRO> Parse() M address out of range, 'MB2173.0'", {0, 'M', U, -1, 8}},
    {"MW2173", kPs306, "TAVRO> Parse() M address out of range, 'MW2173'", {0, kWord | 'M', U, -1, 16}},

    // An instance whose model is neither PS32 nor PS306/PS316 (never started)
    // has no operand in range: no address is computed for it.
    {"MW12", 2, "TAVRO> Parse() M address out of range, 'MW12'", {0, kWord | 'M', U, -1, 16}},
    {"I0.0", 0xA5, "TAVRO> Parse() I address out of range, 'I0.0'", {0, 'I', U, 0, 8}},
    {"QB0.0", 0xFF, "TAVRO> Parse() Q address out of range, 'QB0.0'", {0, 'Q', U, -1, 8}},
};

// Both checks run the parser first and add nothing to its refusal, whatever
// kind and count the data point has.
TEST(Parse, RefusedTextsLogOneLineAndWriteOnlyTheFieldsReached) {
  for (const auto& row : kRefused) {
    SCOPED_TRACE(std::string(row.text) + " on model " + std::to_string(row.model));
    const CheckOutcome outcomes[] = {SingleCheck(row.text, row.model, 3, 1000),
                                     BlockCheck(row.text, row.model, 1000, KOV_KIND_DIGITAL)};
    for (const auto& outcome : outcomes) {
      EXPECT_EQ(outcome.result, KOV_RESULT_REFUSED);
      EXPECT_EQ(outcome.lines, OneLine(row.line));
      EXPECT_EQ(outcome.descriptor, row.descriptor);
    }
  }
}

TEST(Parse, MissingTextIsRefusedAsEmpty) {
  for (int32_t command : {KOV_SINGLE_ADDRESS_PARSER, KOV_BLOCK_ADDRESS_PARSER}) {
    const auto outcome = RunCheck(command, nullptr, kPs32, 0, 1);
    EXPECT_EQ(outcome.result, KOV_RESULT_REFUSED);
    EXPECT_EQ(outcome.lines, OneLine("TAVRO> Parse() wrong length address string ''"));
    EXPECT_EQ(outcome.descriptor, (Fields{U, U, U, U, U}));
  }
}

std::string MixedCaseText(size_t length) {
  std::string text;
  for (size_t i = 0; i < length; ++i) text += "Mw12.8"[i % 6];
  return text;
}

std::string UpperCase(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// A text of any length is refused by the length test and quoted whole,
// upper-cased, also when it needs upper-casing and is longer than the
// module's fixed buffer (4,095 characters and its end).
TEST(Parse, LongTextIsQuotedWholeUpperCased) {
  const std::string rows[] = {
      MixedCaseText(9),        MixedCaseText(4095),   MixedCaseText(4096),
      std::string(10000, 'm'), MixedCaseText(100000), std::string(100000, 'M'),
  };
  for (const std::string& text : rows) {
    SCOPED_TRACE(text.size());
    const auto outcome = BlockCheck(text.c_str(), kPs306, 1);
    EXPECT_EQ(outcome.result, KOV_RESULT_REFUSED);
    EXPECT_EQ(outcome.lines, OneLine("TAVRO> Parse() wrong length address string '" + UpperCase(text) + "'"));
    EXPECT_EQ(outcome.descriptor, (Fields{U, U, U, U, U}));
  }
}

// Replaces the quoted text of a log line.
std::string Requoted(const std::string& line, const std::string& from, const std::string& to) {
  const std::string quoted = "'" + from + "'";
  const size_t at = line.rfind(quoted);
  return at == std::string::npos ? line : line.substr(0, at) + "'" + to + "'" + line.substr(at + quoted.size());
}

// The numbers of each form are what the standard formatted input reads with
// the form's pattern, and nothing else counts: every text over a small
// alphabet gets the outcome of the plain text spelling out the numbers the C
// library's sscanf reads from it, or the form's "illegal" refusal where it
// reads fewer.
TEST(Parse, FormsAreReadAsTheStandardPatternsReadThem) {
  const std::string second = "BW059";
  const std::string rest = "059.";
  std::vector<std::string> texts;
  for (size_t length = 3; length <= 8; ++length) {
    std::string text(length, 'M');
    const size_t combinations = second.size() * static_cast<size_t>(std::pow(rest.size(), length - 2));
    for (size_t n = 0; n < combinations; ++n) {
      size_t digits = n;
      text[1] = second[digits % second.size()];
      digits /= second.size();
      for (size_t i = 2; i < length; ++i, digits /= rest.size()) text[i] = rest[digits % rest.size()];
      texts.push_back(text);
    }
  }
  size_t compared = 0;
  for (const uint8_t model : {kPs32, kPs306}) {
    for (const std::string& text : texts) {
      if (text.back() == '.' && text.size() == 8) continue;  // refused at position 7 before any reading
      unsigned number = 0;
      unsigned suffix = 0;
      std::string plain;
      std::string illegal;
      switch (text[1]) {
        case 'B':
          if (std::sscanf(text.c_str() + 2, "%4u.%01u", &number, &suffix) == 2) {
            plain = "MB" + std::to_string(number) + "." + std::to_string(suffix);
          }
          illegal = "TAVRO> Parse() illegal byte address, '" + text + "'";
          break;
        case 'W':
          if (std::sscanf(text.c_str() + 2, "%4u", &number) == 1) plain = "MW" + std::to_string(number);
          illegal = "TAVRO> Parse() illegal word address, '" + text + "'";
          break;
        default:
          if (std::sscanf(text.c_str() + 1, "%4u.%2u", &number, &suffix) == 2) {
            plain = "M" + std::to_string(number) + "." + std::to_string(suffix);
          }
          illegal = "TAVRO> Parse() illegal bit address, '" + text + "'";
          break;
      }
      SCOPED_TRACE(text + (model == kPs32 ? " on a PS32" : " on a PS306/PS316") + ", read as '" + plain + "'");
      const auto outcome = BlockCheck(text.c_str(), model, 1);
      if (plain.empty()) {
        ASSERT_EQ(outcome.lines, OneLine(illegal));
        continue;
      }
      const auto expected = BlockCheck(plain.c_str(), model, 1);
      ASSERT_EQ(outcome.result, expected.result);
      ASSERT_EQ(outcome.descriptor, expected.descriptor);
      ASSERT_EQ(outcome.lines.size(), expected.lines.size());
      for (size_t i = 0; i < outcome.lines.size(); ++i) {
        ASSERT_EQ(outcome.lines[i].text, Requoted(expected.lines[i].text, plain, text));
      }
      ++compared;
    }
  }
  EXPECT_GT(compared, 10000u);
}

}  // namespace
}  // namespace tavro::test
