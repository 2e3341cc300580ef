/*
 * Formats what the gateway publishes: exact numbers, UTC timestamps to the millisecond, and value
 * and result payloads as ordered JSON whose keys stay in insertion order. It also parses set
 * requests. ParseSetRequest first runs textual checks on size, NUL bytes and nesting, then parses
 * with a callback that notices duplicate keys. It reads the id before judging the rest, so that
 * even a refusal can be answered with it. Excerpt makes outside text fit for error messages.
 */
#include "gateway/payload.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>
#include <limits>
#include <set>
#include <vector>

namespace tavro::gateway {

std::string NumberText(double number) {
  char text[32];
  // 17 significant digits read back as the same double, so 70000 prints as 70000 but 0.1 prints as
  // 0.10000000000000001.
  std::snprintf(text, sizeof text, "%.17g", number);
  return text;
}

std::string Timestamp(WallClock::time_point when) {
  using namespace std::chrono;
  const auto millis = duration_cast<milliseconds>(when.time_since_epoch()).count();
  // For 1500 ms the seconds are 1 and the fraction printed below is ".500".
  const std::time_t seconds = static_cast<std::time_t>(millis / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[40];
  const size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  // strftime wrote 19 characters; ".mmmZ" is appended at that offset, 24 in all within the 40-byte
  // buffer.
  std::snprintf(text + length, sizeof text - length, ".%03dZ", static_cast<int>(millis % 1000));
  return text;
}

nlohmann::json NumberJson(host::Type type, double number) {
  // Integer types are cut toward zero by the cast: 12.7 becomes 12.
  if (type != host::Type::kFloat) return static_cast<int64_t>(number);
  // Not-a-number and the infinities in the words tavro prints them in, as text
  // a consumer tells apart from null; a float as its shortest decimal form.
  const std::string text = host::NumberText(type, number);
  if (!std::isfinite(number)) return text;
  // Reading the short text back gives the double nearest that decimal, which the JSON dump prints
  // in few digits rather than as the float's full binary value.
  return std::strtod(text.c_str(), nullptr);
}

std::optional<double> RoundToFloat(double number) {
  // Half a unit in the last place above the largest float rounds to infinity.
  const double beyond = std::ldexp(0x1.ffffffp0, 127);
  if (!std::isfinite(number) || std::fabs(number) >= beyond) return std::nullopt;
  const double largest = std::numeric_limits<float>::max();
  // The clamp sends values between the largest float and `beyond` to the largest float, as
  // round-to-nearest would, so the cast never receives a value out of float's range.
  return static_cast<double>(static_cast<float>(std::clamp(number, -largest, largest)));
}

std::string Excerpt(std::string_view text, size_t limit) {
  std::string out;
  // The limit counts output bytes, and each escape takes four, so the output may pass the limit by
  // up to three bytes.
  for (size_t i = 0; i < text.size() && out.size() < limit; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  // The suffix gives the full input size once the input was longer than the limit.
  if (out.size() >= limit && text.size() > limit) out += "...(" + std::to_string(text.size()) + " bytes)";
  return out;
}

const char* QualityName(Quality quality) {
  switch (quality) {
    case Quality::kGood:
      return "good";
    case Quality::kBad:
      return "bad";
    case Quality::kStale:
      return "stale";
  }
  // Reached only by a value outside the enum.
  return "bad";
}

std::string ValuePayload(host::Type type, std::optional<double> number, WallClock::time_point when, Quality quality,
                         const std::string& error) {
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["value"] = number ? NumberJson(type, *number) : nlohmann::json(nullptr);
  payload["ts"] = Timestamp(when);
  payload["quality"] = QualityName(quality);
  if (!error.empty()) payload["error"] = error;
  return payload.dump();
}

namespace {

// How deep arrays and objects nest in `text`, outside strings; counting ends
// past `limit`, so that no parser ever sees a deeper one.
int NestingDepth(std::string_view text, int limit) {
  // The loop stops as soon as deepest passes the limit, so at most limit + 1 is returned. A
  // backslash inside a string skips the next character, so \" does not end the string: {"a":[1]}
  // gives 2, "[[" gives 0.
  int depth = 0;
  int deepest = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size() && deepest <= limit; ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

// The payload's checks before any parsing; "" when it may be parsed.
std::string PayloadFault(const std::string& payload) {
  if (payload.empty()) return "the payload is empty";
  if (payload.size() > kMaxSetPayloadBytes) {
    return "the payload has " + std::to_string(payload.size()) + " bytes; a set request has at most " +
           std::to_string(kMaxSetPayloadBytes);
  }
  if (payload.find('\0') != std::string::npos) return "the payload holds a NUL byte";
  // The nesting check runs only after the size check, so it never scans more than
  // kMaxSetPayloadBytes.
  if (NestingDepth(payload, kMaxSetNesting) > kMaxSetNesting) {
    return "the payload nests arrays or objects deeper than " + std::to_string(kMaxSetNesting) + " levels";
  }
  return "";
}

// The JSON, or discarded when it is no JSON or an object names a key twice.
nlohmann::json ParseStrict(const std::string& payload, std::string& duplicate) {
  std::vector<std::set<std::string>> keys;
  // One key set per open object, innermost last; arrays push nothing because their elements carry
  // no keys. Only the first duplicate is remembered, and returning true keeps every element.
  auto check = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    if (event == nlohmann::json::parse_event_t::object_start) {
      keys.emplace_back();
    } else if (event == nlohmann::json::parse_event_t::object_end && !keys.empty()) {
      keys.pop_back();
    } else if (event == nlohmann::json::parse_event_t::key && !keys.empty() &&
               !keys.back().insert(parsed.get<std::string>()).second && duplicate.empty()) {
      duplicate = parsed.get<std::string>();
    }
    return true;
  };
  // With exceptions off, a parse error yields a discarded value instead of throwing.
  return nlohmann::json::parse(payload, check, false);
}

}  // namespace

std::optional<SetRequest> ParseSetRequest(const std::string& payload, nlohmann::json& id, std::string& error) {
  const std::string usage = "send a number, true/false, or {\"value\": 12, \"id\": \"...\"}";
  if (const std::string fault = PayloadFault(payload); !fault.empty()) {
    error = fault + "; " + usage;
    return std::nullopt;
  }
  std::string duplicate;
  const nlohmann::json parsed = ParseStrict(payload, duplicate);
  if (parsed.is_discarded()) {
    error = "the payload is not JSON; " + usage;
    return std::nullopt;
  }
  if (!duplicate.empty()) {
    error = "the key \"" + Excerpt(duplicate) + "\" is given twice";
    return std::nullopt;
  }
  // A bare value such as 12 or true is itself the value.
  const nlohmann::json* value = &parsed;
  if (parsed.is_object()) {
    // The id first, so that even a refused request is answered with it.
    if (parsed.contains("id")) {
      const nlohmann::json& given = parsed["id"];
      // Floats, booleans, null, arrays and objects are refused as ids.
      if (!given.is_string() && !given.is_number_integer()) {
        error = "the id must be text or a whole number";
        return std::nullopt;
      }
      if (given.is_string() && given.get_ref<const std::string&>().size() > kMaxIdBytes) {
        error = "the id has more than " + std::to_string(kMaxIdBytes) + " bytes";
        return std::nullopt;
      }
      id = given;
    }
    // Unknown keys are refused only after a valid id is stored, so the error still carries it.
    for (const auto& [key, _] : parsed.items()) {
      if (key != "value" && key != "id") {
        error = "unknown key \"" + Excerpt(key) + "\" in the request (value, id)";
        return std::nullopt;
      }
    }
    if (!parsed.contains("value")) {
      error = "the request has no \"value\"";
      return std::nullopt;
    }
    value = &parsed["value"];
  }
  SetRequest request;
  request.id = id;
  if (value->is_boolean()) {
    // true and false become 1 and 0, and the flag lets only bit points accept them.
    request.number = value->get<bool>() ? 1 : 0;
    request.boolean = true;
  } else if (value->is_number()) {
    request.number = value->get<double>();
  } else {
    // A string "abc" is echoed as "abc", quotes included, by dump.
    error = "the value must be a number or true/false, not " + Excerpt(value->dump());
    return std::nullopt;
  }
  return request;
}

const char* OutcomeName(WriteOutcome outcome) {
  switch (outcome) {
    case WriteOutcome::kDone:
      return "done";
    case WriteOutcome::kBadPayload:
      return "bad-payload";
    case WriteOutcome::kUnknownPoint:
      return "unknown-point";
    case WriteOutcome::kReadOnly:
      return "read-only";
    case WriteOutcome::kOutOfRange:
      return "out-of-range";
    case WriteOutcome::kLineDown:
      return "line-down";
    case WriteOutcome::kDuplicate:
      return "duplicate";
    case WriteOutcome::kRetained:
      return "retained";
    case WriteOutcome::kFailed:
      return "failed";
    case WriteOutcome::kStopping:
      return "stopping";
    case WriteOutcome::kBusy:
      return "busy";
  }
  // Reached only by a value outside the enum.
  return "failed";
}

std::string ResultPayload(const nlohmann::json& id, WriteOutcome outcome, const std::string& error,
                          const nlohmann::json& value) {
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["id"] = id;
  // "value" is present only on success; "reason" and "error" only on failure.
  payload["ok"] = outcome == WriteOutcome::kDone;
  if (outcome == WriteOutcome::kDone) {
    payload["value"] = value;
  } else {
    payload["reason"] = OutcomeName(outcome);
    payload["error"] = error;
  }
  // The timestamp is taken when the result is built.
  payload["ts"] = Timestamp(WallClock::now());
  return payload.dump();
}

}  // namespace tavro::gateway
