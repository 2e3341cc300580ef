#include "sim/faults.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace tavro::sim {
namespace {

struct FaultName {
  const char* name;
  FaultKind kind;
  double FaultRates::*rate;  // nullptr: a script may ask for it, a rate may not
  bool listed = true;        // false for the short names
};

constexpr FaultName kFaultNames[] = {
    {"ok", FaultKind::kNone, nullptr},
    {"no-reply", FaultKind::kNoReply, &FaultRates::no_reply},
    {"truncate", FaultKind::kTruncate, &FaultRates::truncate},
    {"bad-lrc", FaultKind::kBadLrc, &FaultRates::bad_lrc},
    {"bad-length", FaultKind::kBadLength, &FaultRates::bad_length},
    {"garbage", FaultKind::kGarbage, &FaultRates::garbage},
    {"twice", FaultKind::kDouble, &FaultRates::twice},
    {"delay", FaultKind::kDelay, &FaultRates::delay},
    {"nack", FaultKind::kNackPermission, &FaultRates::nack},
    {"nack-confirm", FaultKind::kNackConfirm, nullptr},
    {"corrupt", FaultKind::kCorruptByte, &FaultRates::corrupt},
    {"late", FaultKind::kLate, nullptr},
    {"drop", FaultKind::kNoReply, &FaultRates::no_reply, false},
    {"badlrc", FaultKind::kBadLrc, &FaultRates::bad_lrc, false},
};

const FaultName* FindFault(std::string_view name) {
  for (const auto& fault : kFaultNames) {
    if (name == fault.name) return &fault;
  }
  return nullptr;
}

std::string FaultNameList(bool rates_only) {
  std::string list;
  for (const auto& fault : kFaultNames) {
    if (!fault.listed || (rates_only && fault.rate == nullptr)) continue;
    list += (list.empty() ? "" : ", ") + std::string(fault.name);
  }
  return list;
}

// Every item between commas, empty ones included, so that "a,,b" and a
// trailing comma are seen as the mistakes they are.
std::vector<std::string_view> SplitList(std::string_view text) {
  std::vector<std::string_view> items;
  for (;;) {
    const size_t comma = text.find(',');
    items.push_back(text.substr(0, comma));
    if (comma == std::string_view::npos) return items;
    text.remove_prefix(comma + 1);
  }
}

// Decimal, or hexadecimal after 0x.
template <typename Number>
bool ParseWhole(std::string_view text, Number& value) {
  if (text.empty() || text[0] == '-') return false;
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  return !text.empty() && error == std::errc() && end == text.data() + text.size();
}

bool ParseRate(std::string_view text, double& rate) {
  const std::string copy(text);
  char* end = nullptr;
  rate = std::strtod(copy.c_str(), &end);
  return !copy.empty() && end == copy.c_str() + copy.size() && rate >= 0 && rate <= 1;
}

double Total(const FaultRates& r) {
  return r.no_reply + r.truncate + r.bad_lrc + r.bad_length + r.garbage + r.twice + r.delay + r.nack + r.corrupt;
}

}  // namespace

bool ParseFaultRates(std::string_view text, FaultRates& rates, bool& seed_given, std::string& error) {
  FaultRates parsed = rates;
  seed_given = false;
  for (const std::string_view item : SplitList(text)) {
    const size_t equals = item.find('=');
    const std::string_view name = item.substr(0, equals);
    const std::string_view value = equals == std::string_view::npos ? std::string_view() : item.substr(equals + 1);
    if (equals != std::string_view::npos && name == "seed") {
      if (!ParseWhole(value, parsed.seed)) {
        error = "the seed is a whole number from 0 to 4294967295, e.g. seed=7, not '" + std::string(value) + "'";
        return false;
      }
      seed_given = true;
      continue;
    }
    const FaultName* fault = FindFault(name);
    if (equals == std::string_view::npos || fault == nullptr || fault->rate == nullptr) {
      error = "'" + std::string(item) + "' is not KIND=RATE or seed=N; KIND is one of " + FaultNameList(true) +
              " (drop and badlrc are short for no-reply and bad-lrc)";
      return false;
    }
    if (!ParseRate(value, parsed.*(fault->rate))) {
      error = "the rate of " + std::string(name) + " is a number from 0 to 1, e.g. " + std::string(name) +
              "=0.1, not '" + std::string(value) + "'";
      return false;
    }
  }
  if (Total(parsed) > 1) {
    error = "the rates add up to more than 1";
    return false;
  }
  rates = parsed;
  return true;
}

std::string FaultRatesText(const FaultRates& rates) {
  std::string text;
  for (const auto& fault : kFaultNames) {
    if (!fault.listed || fault.rate == nullptr || rates.*(fault.rate) == 0) continue;
    char rate[32];
    std::snprintf(rate, sizeof rate, "%g", rates.*(fault.rate));
    text += std::string(fault.name) + "=" + rate + ",";
  }
  if (text.empty()) return "";
  return text + "seed=" + std::to_string(rates.seed);
}

bool ParseFaultScript(std::string_view text, std::vector<Fault>& script, std::string& error) {
  std::vector<Fault> parsed;
  for (const std::string_view item : SplitList(text)) {
    const size_t colon = item.find(':');
    const std::string_view name = item.substr(0, colon);
    const FaultName* fault = FindFault(name);
    if (fault == nullptr) {
      error = "unknown fault '" + std::string(name) + "' (" + FaultNameList(false) + ")";
      return false;
    }
    Fault step{fault->kind, -1, 0};
    if (colon != std::string_view::npos && !ParseWhole(item.substr(colon + 1), step.param)) {
      error = "'" + std::string(item) + "' needs a number after ':', e.g. truncate:3";
      return false;
    }
    parsed.push_back(step);
  }
  script = std::move(parsed);
  return true;
}

}  // namespace tavro::sim
