// What the gateway knows about its lines and points at one moment, as plain
// records: what the status page, its JSON and the metrics are made from.
#pragma once

#include <tavro/host.hpp>

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "gateway/payload.h"

namespace tavro::gateway {

// How long the rounds of a line took, in Prometheus' cumulative form when
// written out; the bounds suit lines from a few milliseconds a round
// (one read at 38400 baud) to many seconds (a slow PLC behind retries).
struct RoundTimes {
  static constexpr std::array<double, 12> kBoundsSeconds = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                            0.5,   1,    2.5,   5,    10,  30};
  std::array<uint64_t, kBoundsSeconds.size()> within{};  // rounds up to each bound, not cumulative
  uint64_t count = 0;
  double sum_seconds = 0;

  void Add(std::chrono::microseconds took);
};

struct PointStatus {
  std::string name;
  std::string operand;
  host::Type type = host::Type::kUInt16;
  Quality quality = Quality::kBad;
  std::optional<double> number;  // the last good value; none before the first
  std::optional<WallClock::time_point> read_at;
  std::string error;  // why it is bad or stale
};

struct LineStatus {
  std::string name;
  std::string port;
  std::string model;
  bool up = false;
  WallClock::time_point since;  // of the current state
  std::string error;            // why it is down
  uint64_t rounds = 0;
  uint64_t telegrams = 0;
  uint64_t retries = 0;
  uint64_t errors = 0;
  uint64_t writes = 0;
  std::chrono::microseconds round_time{0};  // of the last round
  std::optional<WallClock::time_point> last_good_round;
  RoundTimes round_times;
  std::vector<PointStatus> points;
};

// A connection of one of the gateway's outputs to what it serves.
struct LinkStatus {
  std::string output;  // "mqtt"
  std::string peer;    // "127.0.0.1:1883"
  bool connected = false;
};

struct GatewayStatus {
  WallClock::time_point taken;
  std::vector<LineStatus> lines;
  std::vector<LinkStatus> links;
};

}  // namespace tavro::gateway
