// The JSON the gateway publishes and the `set` requests it takes.
#pragma once

#include <tavro/host.hpp>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace tavro::gateway {

using Clock = std::chrono::steady_clock;
using WallClock = std::chrono::system_clock;

// "2026-12-12T14:09:43.847Z"
std::string Timestamp(WallClock::time_point when);

// A number as a user wrote it: 70000, 1.5.
std::string NumberText(double number);

// A number as its type shows it: integers exact, floats with the digits of a
// single-precision value (0.1, not 0.10000000149011612).
nlohmann::json NumberJson(host::Type type, double number);

enum class Quality { kGood, kBad, kStale };
const char* QualityName(Quality quality);

// {"value": 4660, "ts": "...", "quality": "good"}; `value` null when none
// was ever read; "error" with the reason when bad.
std::string ValuePayload(host::Type type, std::optional<double> number, WallClock::time_point when, Quality quality,
                         const std::string& error = "");

// What a client asked for on PREFIX/LINE/POINT/set: a bare JSON value, or
// {"value": V, "id": ID} with ID text or a whole number.
struct SetRequest {
  double number = 0;
  nlohmann::json id;  // null when none was given
};
// The request, or "" and `error` saying what is wrong with the payload.
std::optional<SetRequest> ParseSetRequest(const std::string& payload, nlohmann::json& id, std::string& error);

// Why a write was refused or failed; the text of `reason` in results.
enum class WriteOutcome {
  kDone,
  kBadPayload,
  kUnknownPoint,
  kReadOnly,
  kOutOfRange,
  kLineDown,
  kDuplicate,
  kRetained,
  kFailed,
  kStopping,
};
const char* OutcomeName(WriteOutcome outcome);

// {"id": ID, "ok": true, "value": V, "ts": ...} or
// {"id": ID, "ok": false, "reason": "read-only", "error": "...", "ts": ...}.
std::string ResultPayload(const nlohmann::json& id, WriteOutcome outcome, const std::string& error,
                          const nlohmann::json& value = nullptr);

}  // namespace tavro::gateway
