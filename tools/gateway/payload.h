// The JSON the gateway publishes and the `set` requests it takes.
#pragma once

#include <tavro/host.hpp>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace tavro::gateway {

using Clock = std::chrono::steady_clock;
using WallClock = std::chrono::system_clock;

// "2026-12-12T14:09:43.847Z"
std::string Timestamp(WallClock::time_point when);

// A number as a user wrote it: 70000, 1.5.
std::string NumberText(double number);

// A number as its type shows it: integers exact, floats with the digits of a
// single-precision value (0.1, not 0.10000000149011612). JSON has no
// not-a-number nor infinity, and null means "no value": those floats are the
// texts "NaN", "Infinity" and "-Infinity".
nlohmann::json NumberJson(host::Type type, double number);

// What a float point takes: `number` rounded to single precision, so that
// every value the gateway publishes can be written back; nothing when it
// rounds to no finite float.
std::optional<double> RoundToFloat(double number);

// Text from outside (topic levels, keys, values) as it may go into a log line
// or a result: control characters as \xNN, at most `limit` bytes and then
// "...(N bytes)".
std::string Excerpt(std::string_view text, size_t limit = 64);

enum class Quality { kGood, kBad, kStale };
const char* QualityName(Quality quality);

// {"value": 4660, "ts": "...", "quality": "good"}; `value` null when none
// was ever read; "error" with the reason when bad.
std::string ValuePayload(host::Type type, std::optional<double> number, WallClock::time_point when, Quality quality,
                         const std::string& error = "");

// Limits of a set request, checked before it is parsed: a request is small
// and flat, and what it holds is remembered and echoed.
constexpr size_t kMaxSetPayloadBytes = 4096;
constexpr int kMaxSetNesting = 8;  // arrays and objects within each other
constexpr size_t kMaxIdBytes = 128;

// What a client asked for on PREFIX/LINE/POINT/set: a bare JSON value, or
// {"value": V, "id": ID} with ID text (up to kMaxIdBytes) or a whole number.
struct SetRequest {
  double number = 0;
  bool boolean = false;  // given as true/false, which only bits take
  nlohmann::json id;     // null when none was given
};
// The request, or none and `error` saying what is wrong with the payload;
// `id` is set as soon as it is known, so that a refusal can carry it.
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
  kBusy,
};
const char* OutcomeName(WriteOutcome outcome);

// {"id": ID, "ok": true, "value": V, "ts": ...} or
// {"id": ID, "ok": false, "reason": "read-only", "error": "...", "ts": ...}.
std::string ResultPayload(const nlohmann::json& id, WriteOutcome outcome, const std::string& error,
                          const nlohmann::json& value = nullptr);

}  // namespace tavro::gateway
