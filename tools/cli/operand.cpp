#include "cli/operand.h"

#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "cli/exit_codes.h"

namespace tavro::cli {
namespace {

// Beyond this no block can be valid; the driver names the real limit.
constexpr int64_t kLongestCount = 65535;

// Decimal, 0x hexadecimal, either with a leading minus sign.
bool ParseInteger(const std::string& text, int64_t& value) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  int base = 10;
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    base = 16;
    digits.remove_prefix(2);
  }
  if (digits.empty()) return false;
  uint64_t magnitude = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  if (error != std::errc() || end != digits.data() + digits.size()) return false;
  if (magnitude > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
  value = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

struct Range {
  int64_t low;
  int64_t high;
  const char* what;
};

Range RangeOf(Form form) {
  switch (form) {
    case Form::kBit:
      return {0, 1, "a bit takes 0 or 1"};
    case Form::kByte:
      return {-128, 255, "a byte takes -128..255"};
    case Form::kWord:
      return {-32768, 65535, "a word takes -32768..65535"};
  }
  return {0, 0, ""};
}

// A character as a message shows it: 'x', or its name when it cannot be seen.
std::string Shown(char c) {
  const auto byte = static_cast<unsigned char>(c);
  if (c == ' ') return "' ' (a space)";
  if (c == '\t') return "a tab";
  if (byte < 0x20 || byte >= 0x7F) {
    char code[8];
    std::snprintf(code, sizeof code, "0x%02X", byte);
    return std::string("the byte ") + code;
  }
  return std::string("'") + c + "'";
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

[[noreturn]] void Misfit(const std::string& text, size_t at, const std::string& expected) {
  throw UsageFailure("'" + text + "': " + Shown(text[at]) + " at position " + std::to_string(at + 1) + ": " + expected);
}

// The driver's parser skips or stops at characters it does not expect, so
// "MW12.3" would read MW12 and " MW12" would fail with a bare position. Every
// character must have its place in one of the forms M12.3, MB12.8, MW12 (and
// I, Q); what the numbers may be is left to the driver.
void CheckOperandText(const std::string& text) {
  size_t at = 0;
  const char area = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  if (area != 'M' && area != 'I' && area != 'Q') Misfit(text, 0, "an operand starts with M, I or Q");
  ++at;
  char form = ' ';
  if (at < text.size()) {
    const char second = static_cast<char>(std::toupper(static_cast<unsigned char>(text[at])));
    if (second == 'B' || second == 'W') {
      form = second;
      ++at;
    } else if (!IsDigit(text[at])) {
      Misfit(text, at, std::string("after ") + area + " comes B (byte), W (word) or the word number");
    }
  }
  const auto digits = [&](const char* what) {
    const size_t first = at;
    while (at < text.size() && IsDigit(text[at])) ++at;
    if (at == first && at < text.size()) Misfit(text, at, std::string("expected ") + what);
  };
  digits("the word number");
  if (at >= text.size()) return;
  if (form == 'W') Misfit(text, at, "a word operand ends with its number (a bit is written M12.3)");
  if (text[at] != '.')
    Misfit(text, at, form == 'B' ? "expected '.' and the byte (.0 or .8)" : "expected '.' and the bit number");
  ++at;
  digits(form == 'B' ? "the byte, 0 or 8" : "the bit number");
  if (at < text.size())
    Misfit(text, at, "the operand ends after its " + std::string(form == 'B' ? "byte" : "bit") + " number");
}

// Splits "TEXT[:COUNT]" into the operand's text, block flag and count.
Operand SplitAddress(const std::string& argument, const std::string& address) {
  Operand operand;
  const auto colon = address.find(':');
  operand.text = address.substr(0, colon);
  if (operand.text.empty()) throw UsageFailure("'" + argument + "': no operand address");
  CheckOperandText(operand.text);
  operand.form = FormOf(operand.text);
  operand.label = host::Upper(operand.text);
  if (colon == std::string::npos) return operand;

  const std::string count_text = address.substr(colon + 1);
  int64_t count = 0;
  const bool all_digits = !count_text.empty() && count_text.find_first_not_of("0123456789") == std::string::npos;
  if (!all_digits || !ParseInteger(count_text, count) || count < 1 || count > kLongestCount) {
    throw UsageFailure("'" + argument + "': the block length after ':' must be a number from 1 up, got '" + count_text +
                       "'");
  }
  operand.block = true;
  operand.count = static_cast<int32_t>(count);
  operand.label += ":" + std::to_string(count);
  return operand;
}

// --type applies to single word operands: the word and the next one.
void MakeWide(Operand& operand, const std::string& argument, const Wide& wide) {
  if (!wide.type) return;
  if (operand.form != Form::kWord || operand.block) {
    throw UsageFailure("'" + argument + "': --type " + host::TypeName(*wide.type) +
                       " takes single word operands such as MW12 (the word and the next one)");
  }
  operand.wide_type = wide.type;
  operand.word_order = wide.order;
}

const char* WideRange(host::Type type) {
  switch (type) {
    case host::Type::kInt32:
      return "an int32 takes -2147483648..2147483647";
    case host::Type::kUInt32:
      return "a uint32 takes 0..4294967295";
    default:
      return "a float takes finite numbers up to 3.4e38";
  }
}

double ParseWideValue(const std::string& argument, const std::string& text, host::Type type) {
  double number = 0;
  int64_t integer = 0;
  if (type == host::Type::kFloat) {
    char* end = nullptr;
    number = text.empty() ? 0 : std::strtod(text.c_str(), &end);
    const bool plain = !text.empty() && text.find_first_not_of("0123456789+-.eE") == std::string::npos;
    if (!plain || end != text.c_str() + text.size()) {
      throw UsageFailure("'" + argument + "': '" + text + "' is not a number (e.g. 21.5, -3 or 1e-3)");
    }
  } else if (ParseInteger(text, integer)) {
    number = static_cast<double>(integer);
  } else {
    throw UsageFailure("'" + argument + "': '" + text + "' is not a whole number (decimal, 0x hex, or negative)");
  }
  if (!host::InRange(type, number)) {
    throw UsageFailure("'" + argument + "': " + text + " is out of range (" + WideRange(type) + ")");
  }
  return number;
}

}  // namespace

Form FormOf(const std::string& text) {
  if (text.size() < 2) return Form::kBit;
  switch (std::toupper(static_cast<unsigned char>(text[1]))) {
    case 'B':
      return Form::kByte;
    case 'W':
      return Form::kWord;
    default:
      return Form::kBit;
  }
}

Operand ParseReadOperand(const std::string& argument, const Wide& wide) {
  if (argument.find('=') != std::string::npos) {
    throw UsageFailure("'" + argument + "': a value belongs to write, not to read or poll");
  }
  Operand operand = SplitAddress(argument, argument);
  MakeWide(operand, argument, wide);
  return operand;
}

Operand ParseWriteOperand(const std::string& argument, const Wide& wide) {
  const auto equals = argument.find('=');
  if (equals == std::string::npos) {
    throw UsageFailure("'" + argument + "': write needs OPERAND=VALUE, e.g. MW12=0x1234");
  }
  Operand operand = SplitAddress(argument, argument.substr(0, equals));
  const std::string list = argument.substr(equals + 1);
  MakeWide(operand, argument, wide);
  if (operand.wide_type) {
    operand.wide_number = ParseWideValue(argument, list, *operand.wide_type);
    return operand;
  }
  const Range range = RangeOf(operand.form);

  size_t start = 0;
  while (true) {
    const auto comma = list.find(',', start);
    const std::string item = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    int64_t value = 0;
    if (!ParseInteger(item, value)) {
      throw UsageFailure("'" + argument + "': '" + item + "' is not a number (decimal, 0x hex, or negative)");
    }
    if (value < range.low || value > range.high) {
      throw UsageFailure("'" + argument + "': " + item + " is out of range (" + range.what + ")");
    }
    operand.values.push_back(static_cast<int32_t>(value));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }

  const auto given = static_cast<int32_t>(operand.values.size());
  if (operand.block && given != operand.count) {
    throw UsageFailure("'" + argument + "': " + operand.label + " needs " + std::to_string(operand.count) +
                       " values, got " + std::to_string(given));
  }
  if (!operand.block && given > 1) {
    operand.block = true;
    operand.count = given;
    operand.label += ":" + std::to_string(given);
  }
  return operand;
}

int32_t DataBytes(const Operand& operand) { return operand.form == Form::kWord ? 2 * operand.count : operand.count; }

}  // namespace tavro::cli
