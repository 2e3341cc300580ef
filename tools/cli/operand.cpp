#include "cli/operand.h"

#include <cctype>
#include <charconv>
#include <limits>

#include "cli/exit_codes.h"

namespace tavro::cli {
namespace {

// Beyond this no block can be valid; the driver names the real limit.
constexpr int64_t kLongestCount = 65535;

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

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
    case Form::kBit: return {0, 1, "a bit takes 0 or 1"};
    case Form::kByte: return {-128, 255, "a byte takes -128..255"};
    case Form::kWord: return {-32768, 65535, "a word takes -32768..65535"};
  }
  return {0, 0, ""};
}

// Splits "TEXT[:COUNT]" into the operand's text, block flag and count.
Operand SplitAddress(const std::string& argument, const std::string& address) {
  Operand operand;
  const auto colon = address.find(':');
  operand.text = address.substr(0, colon);
  if (operand.text.empty()) throw UsageFailure("'" + argument + "': no operand address");
  operand.form = FormOf(operand.text);
  operand.label = Upper(operand.text);
  if (colon == std::string::npos) return operand;

  const std::string count_text = address.substr(colon + 1);
  int64_t count = 0;
  const bool all_digits =
      !count_text.empty() && count_text.find_first_not_of("0123456789") == std::string::npos;
  if (!all_digits || !ParseInteger(count_text, count) || count < 1 || count > kLongestCount) {
    throw UsageFailure("'" + argument + "': the block length after ':' must be a number from 1 up, got '" +
                       count_text + "'");
  }
  operand.block = true;
  operand.count = static_cast<int32_t>(count);
  operand.label += ":" + std::to_string(count);
  return operand;
}

}  // namespace

Form FormOf(const std::string& text) {
  if (text.size() < 2) return Form::kBit;
  switch (std::toupper(static_cast<unsigned char>(text[1]))) {
    case 'B': return Form::kByte;
    case 'W': return Form::kWord;
    default: return Form::kBit;
  }
}

Operand ParseReadOperand(const std::string& argument) {
  if (argument.find('=') != std::string::npos) {
    throw UsageFailure("'" + argument + "': a value belongs to write, not to read or poll");
  }
  return SplitAddress(argument, argument);
}

Operand ParseWriteOperand(const std::string& argument) {
  const auto equals = argument.find('=');
  if (equals == std::string::npos) {
    throw UsageFailure("'" + argument + "': write needs OPERAND=VALUE, e.g. MW12=0x1234");
  }
  Operand operand = SplitAddress(argument, argument.substr(0, equals));
  const std::string list = argument.substr(equals + 1);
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

int32_t DataBytes(const Operand& operand) {
  return operand.form == Form::kWord ? 2 * operand.count : operand.count;
}

}  // namespace tavro::cli
