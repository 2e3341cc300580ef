// What the gateway offers the ways out of it (MQTT, Modbus TCP, ...), and
// what each of them offers the gateway.
//
// The line threads push every value they take and every status of their line
// to each output; an output may ask for the whole table at any time, and
// hands in writes through the gateway's one write path, which owns the ids'
// memory, the checks and the lines' write queues for every output alike.
//
// Like a transport backend table of a field-bus library (a struct of
// functions, one const instance per backend), each output is one
// `OutputKind`: its name and how it is made. An output lives as long as the
// gateway; one whose configuration section is absent stays idle.
#pragma once

#include <tavro/host.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "gateway/config.h"
#include "gateway/payload.h"

namespace tavro::gateway {

// The latest of one point.
struct PointState {
  Quality quality = Quality::kBad;
  std::optional<double> number;  // the last good value
  std::optional<uint32_t> raw;   // and its bits
  WallClock::time_point read_at;
  std::string error;  // why bad or stale
};

// How long the rounds of a line took, counted by bounds (not cumulative); the
// bounds suit lines from a few milliseconds a round (one read at 38400 baud)
// to many seconds (a slow PLC behind retries).
struct RoundTimes {
  static constexpr std::array<double, 12> kBoundsSeconds = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                            0.5,   1,    2.5,   5,    10,  30};
  std::array<uint64_t, kBoundsSeconds.size()> within{};  // rounds above the bound before, up to this one
  uint64_t count = 0;
  double sum_seconds = 0;

  void Add(std::chrono::microseconds took) {
    const double seconds = std::chrono::duration<double>(took).count();
    for (size_t i = 0; i < kBoundsSeconds.size(); ++i) {
      if (seconds <= kBoundsSeconds[i]) {
        ++within[i];
        break;
      }
    }
    ++count;
    sum_seconds += seconds;
  }
};

struct LineCounters {
  uint64_t rounds = 0;
  uint64_t commands = 0;
  uint64_t failed_commands = 0;
  uint64_t failed_attempts = 0;  // each attempt of a command that went unanswered or wrong
  uint64_t writes = 0;
  std::chrono::microseconds round_time{0};  // of the last round
  RoundTimes round_times;
  std::optional<WallClock::time_point> last_good_round;  // every read of it answered
};

// Telegrams sent to the PLC, retries included, as a line's status tells them.
inline uint64_t Telegrams(const LineCounters& c) {
  return c.commands - std::min(c.commands, c.failed_commands) + c.failed_attempts;
}
// Attempts that failed and were repeated.
inline uint64_t Retries(const LineCounters& c) {
  return c.failed_attempts - std::min(c.failed_attempts, c.failed_commands);
}

struct LineState {
  bool up = false;
  WallClock::time_point since;  // of the present state
  std::string error;            // why down
  LineCounters counters;
};

struct PointSnapshot {
  std::string name;
  host::Point point;
  bool writable = false;
  PointState state;
};

struct LineSnapshot {
  std::string name;
  std::string port;
  host::Model model{};
  LineState state;
  std::vector<PointSnapshot> points;
};

// Every line and point as they stand, in the configuration's order.
struct GatewaySnapshot {
  WallClock::time_point taken;
  std::vector<LineSnapshot> lines;
};

// A value a line thread took. `report` is set when it changed past its
// deadband, its quality changed, or its heartbeat is due: outputs that pass on
// changes pass on these; outputs that serve the latest value take them all.
struct PointUpdate {
  const LineConfig& line;
  size_t point;  // in line.points
  const PointState& state;
  bool report;
};

// A line's status: on every change of state and at the status interval.
struct LineUpdate {
  const LineConfig& line;
  const LineState& state;
  WallClock::time_point when;
};

struct WriteRequest {
  std::string line;
  std::string point;
  double number = 0;
  bool boolean = false;  // given as true/false, which only bits take
  nlohmann::json id;     // null: none; else carried out once per line, point and id
};

struct WriteResult {
  WriteOutcome outcome = WriteOutcome::kDone;
  std::string error;
  nlohmann::json value;  // what was written, when done
  nlohmann::json id;
  // kFailed because the PLC did not answer (it may or may not have taken
  // the value), not because it refused.
  bool unanswered = false;
};

// Called once per request: at once for a refusal, else on the line's thread
// once the PLC answered. It must not call into the gateway.
using WriteDone = std::function<void(const WriteResult&)>;

// A connection of an output: the broker link of MQTT, a client of a server.
struct OutputLink {
  std::string output;  // its kind's name
  std::string peer;    // "127.0.0.1:1883"
  bool connected = false;
};

// What the gateway offers its outputs.
class OutputHost {
 public:
  virtual GatewaySnapshot Snapshot() const = 0;
  // Every output's connections, in the order of kOutputKinds.
  virtual std::vector<OutputLink> Links() const = 0;
  virtual void Write(WriteRequest request, WriteDone done) = 0;

 protected:
  ~OutputHost() = default;
};

class Output {
 public:
  virtual ~Output() = default;
  virtual void Start(const GatewayConfig& config) = 0;
  // Before the lines change over to `next`, with no lock of the gateway held.
  virtual void PrepareReload(const GatewayConfig& next) = 0;
  // Once the lines that leave have stopped, before the new ones start.
  virtual void Reload(const GatewayConfig& config) = 0;
  // After the last line stopped.
  virtual void Stop() = 0;
  // From the line threads.
  virtual void OnPoint(const PointUpdate& update) = 0;
  virtual void OnLine(const LineUpdate& update) = 0;
  // Its connections now; from any thread.
  virtual std::vector<OutputLink> Links() const { return {}; }
};

struct OutputKind {
  const char* name;
  std::unique_ptr<Output> (*make)(OutputHost& host);
};

}  // namespace tavro::gateway
