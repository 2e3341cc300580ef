/*
 * Renders a gateway snapshot and the outputs' links as the two texts the HTTP output serves.
 * Exposition builds Prometheus text, and nlohmann::ordered_json builds the status JSON with its
 * keys kept in insertion order. Neither function keeps any state between calls. Metrics come in a
 * fixed order: line families, then point families, then output links. Each family's HELP and TYPE
 * lines are written once, before its samples.
 */
#include "gateway/http/render.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

namespace tavro::gateway {
namespace {

// A sample value as Prometheus reads it: the shortest text that reads back
// as the same double, and its own words for the values without digits.
std::string SampleText(double number) {
  // Prometheus spells these values "NaN", "+Inf" and "-Inf".
  if (std::isnan(number)) return "NaN";
  if (std::isinf(number)) return number > 0 ? "+Inf" : "-Inf";
  char text[32];
  // to_chars without a format gives the shortest text that reads back as the same double, such as
  // "0.1" or "1e+21". 32 bytes hold any such text.
  const auto end = std::to_chars(text, text + sizeof text, number).ptr;
  return std::string(text, end);
}

// Escapes backslash, double quote and newline as Prometheus label values need; for example, a"b
// becomes a\"b. Every other byte passes unchanged.
std::string LabelValue(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

using Labels = std::vector<std::pair<const char*, std::string>>;

class Exposition {
 public:
  void Family(const char* name, const char* type, const char* help) {
    text_ += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
  }
  // Writes one sample line. For example, name x, label line "L1" and value 2 give x{line="L1"} 2.
  void Sample(const std::string& name, const Labels& labels, double value) {
    text_ += name;
    if (!labels.empty()) {
      text_ += '{';
      for (size_t i = 0; i < labels.size(); ++i) {
        text_ += std::string(i == 0 ? "" : ",") + labels[i].first + "=\"" + LabelValue(labels[i].second) + "\"";
      }
      text_ += '}';
    }
    text_ += " " + SampleText(value) + "\n";
  }
  // Moves the text out, so it is meant to be called once, at the end.
  std::string Take() { return std::move(text_); }

 private:
  std::string text_;
};

// Whether a point was ever read: its time stays at the epoch until then.
bool EverRead(const PointState& state) { return state.read_at != WallClock::time_point{}; }

// For example, 1500 microseconds give 0.0015.
double Seconds(std::chrono::microseconds took) { return static_cast<double>(took.count()) / 1e6; }

double SecondsBetween(WallClock::time_point from, WallClock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

Labels LineLabel(const LineSnapshot& line) { return {{"line", line.name}}; }

// Writes one counter family with a sample per line; `counter` picks the field.
void LineCounter(Exposition& out, const GatewaySnapshot& status, const char* name, const char* help,
                 uint64_t (*counter)(const LineCounters&)) {
  out.Family(name, "counter", help);
  for (const LineSnapshot& line : status.lines) {
    out.Sample(name, LineLabel(line), static_cast<double>(counter(line.state.counters)));
  }
}

void LineMetrics(Exposition& out, const GatewaySnapshot& status) {
  out.Family("tavro_line_info", "gauge", "The port and PLC model of each line; always 1.");
  for (const LineSnapshot& line : status.lines) {
    out.Sample("tavro_line_info", {{"line", line.name}, {"port", line.port}, {"model", host::ModelName(line.model)}},
               1);
  }
  out.Family("tavro_line_up", "gauge", "Whether the line's PLC answers: 1 up, 0 down.");
  for (const LineSnapshot& line : status.lines) {
    out.Sample("tavro_line_up", LineLabel(line), line.state.up ? 1 : 0);
  }
  LineCounter(out, status, "tavro_line_rounds_total", "Poll rounds completed.",
              [](const LineCounters& c) { return c.rounds; });
  LineCounter(out, status, "tavro_line_telegrams_total", "Telegrams sent to the PLC, retries included.", Telegrams);
  LineCounter(out, status, "tavro_line_retries_total", "Attempts that failed and were repeated.", Retries);
  LineCounter(out, status, "tavro_line_errors_total", "Commands that failed after every attempt.",
              [](const LineCounters& c) { return c.failed_commands; });
  LineCounter(out, status, "tavro_line_writes_total", "Writes carried out or tried on the line.",
              [](const LineCounters& c) { return c.writes; });
  out.Family("tavro_line_last_round_seconds", "gauge", "How long the line's last poll round took.");
  for (const LineSnapshot& line : status.lines) {
    out.Sample("tavro_line_last_round_seconds", LineLabel(line), Seconds(line.state.counters.round_time));
  }
  out.Family("tavro_line_round_duration_seconds", "histogram", "How long the line's poll rounds took.");
  // Buckets are cumulative. For example, within {2, 3, 1} gives 2, 5 and 6. The +Inf bucket takes
  // times.count, which also counts rounds longer than the last bound.
  for (const LineSnapshot& line : status.lines) {
    const RoundTimes& times = line.state.counters.round_times;
    uint64_t cumulative = 0;
    for (size_t i = 0; i < RoundTimes::kBoundsSeconds.size(); ++i) {
      cumulative += times.within[i];
      out.Sample("tavro_line_round_duration_seconds_bucket",
                 {{"line", line.name}, {"le", SampleText(RoundTimes::kBoundsSeconds[i])}},
                 static_cast<double>(cumulative));
    }
    out.Sample("tavro_line_round_duration_seconds_bucket", {{"line", line.name}, {"le", "+Inf"}},
               static_cast<double>(times.count));
    out.Sample("tavro_line_round_duration_seconds_sum", LineLabel(line), times.sum_seconds);
    out.Sample("tavro_line_round_duration_seconds_count", LineLabel(line), static_cast<double>(times.count));
  }
  out.Family("tavro_line_since_good_round_seconds", "gauge",
             "Time since the line's last round that every point answered in; absent before the first.");
  for (const LineSnapshot& line : status.lines) {
    if (const auto& good = line.state.counters.last_good_round) {
      out.Sample("tavro_line_since_good_round_seconds", LineLabel(line),
                 std::max(0.0, SecondsBetween(*good, status.taken)));
    }
  }
}

void PointMetrics(Exposition& out, const GatewaySnapshot& status) {
  auto labels = [](const LineSnapshot& line, const PointSnapshot& point) {
    return Labels{{"line", line.name}, {"point", point.name}, {"operand", point.point.operand}};
  };
  out.Family("tavro_point_value", "gauge", "The last good value of each point; absent before the first.");
  for (const LineSnapshot& line : status.lines) {
    for (const PointSnapshot& point : line.points) {
      // A point without a number writes no sample.
      if (point.state.number) out.Sample("tavro_point_value", labels(line, point), *point.state.number);
    }
  }
  out.Family("tavro_point_quality", "gauge", "The quality of each point: 1 for the one it has, 0 for the others.");
  for (const LineSnapshot& line : status.lines) {
    for (const PointSnapshot& point : line.points) {
      // Three samples per point, exactly one of them 1.
      for (const Quality quality : {Quality::kGood, Quality::kBad, Quality::kStale}) {
        Labels with_quality = labels(line, point);
        with_quality.emplace_back("quality", QualityName(quality));
        out.Sample("tavro_point_quality", with_quality, point.state.quality == quality ? 1 : 0);
      }
    }
  }
}

void LinkMetrics(Exposition& out, const std::vector<OutputLink>& links) {
  out.Family("tavro_output_connected", "gauge",
             "Whether a connection of an output of the gateway stands: 1 yes, 0 no.");
  for (const OutputLink& link : links) {
    // One sample per link, labelled by output and peer.
    out.Sample("tavro_output_connected", {{"output", link.output}, {"peer", link.peer}}, link.connected ? 1 : 0);
  }
}

nlohmann::ordered_json PointJson(const PointSnapshot& point) {
  const PointState& state = point.state;
  const bool read = EverRead(state);
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["name"] = point.name;
  json["operand"] = point.point.operand;
  json["type"] = host::TypeName(point.point.type);
  // The value is null until the point has a number.
  json["value"] = state.number ? NumberJson(point.point.type, *state.number) : nlohmann::json(nullptr);
  json["quality"] = QualityName(state.quality);
  json["ts"] = read ? nlohmann::json(Timestamp(state.read_at)) : nlohmann::json(nullptr);
  // An error appears only when the quality is not good. A point never read and without error text
  // shows "not read yet".
  if (state.quality != Quality::kGood) json["error"] = read || !state.error.empty() ? state.error : "not read yet";
  return json;
}

nlohmann::ordered_json LineJson(const LineSnapshot& line) {
  const LineState& state = line.state;
  const LineCounters& counters = state.counters;
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["name"] = line.name;
  json["state"] = state.up ? "up" : "down";
  json["since"] = Timestamp(state.since);
  json["port"] = line.port;
  json["model"] = host::ModelName(line.model);
  // Turns microseconds into milliseconds with one decimal: 12345 µs gives 123.45, rounded to 123,
  // then 12.3.
  json["round_ms"] = std::round(static_cast<double>(counters.round_time.count()) / 100.0) / 10.0;
  json["last_good_round"] =
      counters.last_good_round ? nlohmann::json(Timestamp(*counters.last_good_round)) : nlohmann::json(nullptr);
  json["rounds"] = counters.rounds;
  json["telegrams"] = Telegrams(counters);
  json["retries"] = Retries(counters);
  json["errors"] = counters.failed_commands;
  json["writes"] = counters.writes;
  // An error appears only while the line is down.
  if (!state.up) json["error"] = state.error;
  json["points"] = nlohmann::ordered_json::array();
  for (const PointSnapshot& point : line.points) json["points"].push_back(PointJson(point));
  return json;
}

}  // namespace

std::string MetricsText(const GatewaySnapshot& snapshot, const std::vector<OutputLink>& links) {
  Exposition out;
  LineMetrics(out, snapshot);
  PointMetrics(out, snapshot);
  LinkMetrics(out, links);
  return out.Take();
}

std::string StatusJson(const GatewaySnapshot& snapshot, const std::vector<OutputLink>& links) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["ts"] = Timestamp(snapshot.taken);
  json["outputs"] = nlohmann::ordered_json::array();
  for (const OutputLink& link : links) {
    json["outputs"].push_back({{"output", link.output}, {"peer", link.peer}, {"connected", link.connected}});
  }
  json["lines"] = nlohmann::ordered_json::array();
  for (const LineSnapshot& line : snapshot.lines) json["lines"].push_back(LineJson(line));
  // Text from the driver or a port name may hold bytes that are no UTF-8.
  return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace tavro::gateway
