#include "gateway/payload.h"

#include <charconv>
#include <cmath>
#include <ctime>

namespace tavro::gateway {

std::string NumberText(double number) {
  char text[32];
  std::snprintf(text, sizeof text, "%.17g", number);
  return text;
}

std::string Timestamp(WallClock::time_point when) {
  using namespace std::chrono;
  const auto millis = duration_cast<milliseconds>(when.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(millis / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[40];
  const size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  std::snprintf(text + length, sizeof text - length, ".%03dZ", static_cast<int>(millis % 1000));
  return text;
}

nlohmann::json NumberJson(host::Type type, double number) {
  if (type != host::Type::kFloat) return static_cast<int64_t>(number);
  char text[32];
  const auto end = std::to_chars(text, text + sizeof text, static_cast<float>(number)).ptr;
  return std::strtod(std::string(text, end).c_str(), nullptr);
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

std::optional<SetRequest> ParseSetRequest(const std::string& payload, nlohmann::json& id, std::string& error) {
  const nlohmann::json parsed = nlohmann::json::parse(payload, nullptr, false);
  if (parsed.is_discarded()) {
    error = "the payload is not JSON; send a number, true/false, or {\"value\": 12, \"id\": \"...\"}";
    return std::nullopt;
  }
  const nlohmann::json* value = &parsed;
  if (parsed.is_object()) {
    // The id first, so that even a refused request is answered with it.
    if (parsed.contains("id")) {
      const nlohmann::json& given = parsed["id"];
      if (!given.is_string() && !given.is_number_integer()) {
        error = "the id must be text or a whole number";
        return std::nullopt;
      }
      id = given;
    }
    for (const auto& [key, _] : parsed.items()) {
      if (key != "value" && key != "id") {
        error = "unknown key \"" + key + "\" in the request (value, id)";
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
    request.number = value->get<bool>() ? 1 : 0;
  } else if (value->is_number()) {
    request.number = value->get<double>();
  } else {
    error = "the value must be a number or true/false, not " + value->dump();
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
  }
  return "failed";
}

std::string ResultPayload(const nlohmann::json& id, WriteOutcome outcome, const std::string& error,
                          const nlohmann::json& value) {
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["id"] = id;
  payload["ok"] = outcome == WriteOutcome::kDone;
  if (outcome == WriteOutcome::kDone) {
    payload["value"] = value;
  } else {
    payload["reason"] = OutcomeName(outcome);
    payload["error"] = error;
  }
  payload["ts"] = Timestamp(WallClock::now());
  return payload.dump();
}

}  // namespace tavro::gateway
