#include "gateway/http/render.h"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

namespace tavro::gateway {
namespace {

// A sample value as Prometheus reads it: the shortest text that reads back
// as the same double, and its own words for the values without digits.
std::string SampleText(double number) {
  if (std::isnan(number)) return "NaN";
  if (std::isinf(number)) return number > 0 ? "+Inf" : "-Inf";
  char text[32];
  const auto end = std::to_chars(text, text + sizeof text, number).ptr;
  return std::string(text, end);
}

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
  std::string Take() { return std::move(text_); }

 private:
  std::string text_;
};

double Seconds(std::chrono::microseconds took) { return static_cast<double>(took.count()) / 1e6; }

double SecondsBetween(WallClock::time_point from, WallClock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

Labels LineLabel(const LineStatus& line) { return {{"line", line.name}}; }

void LineCounter(Exposition& out, const GatewayStatus& status, const char* name, const char* help,
                 uint64_t LineStatus::*counter) {
  out.Family(name, "counter", help);
  for (const LineStatus& line : status.lines) out.Sample(name, LineLabel(line), static_cast<double>(line.*counter));
}

void LineMetrics(Exposition& out, const GatewayStatus& status) {
  out.Family("tavro_line_info", "gauge", "The port and PLC model of each line; always 1.");
  for (const LineStatus& line : status.lines) {
    out.Sample("tavro_line_info", {{"line", line.name}, {"port", line.port}, {"model", line.model}}, 1);
  }
  out.Family("tavro_line_up", "gauge", "Whether the line's PLC answers: 1 up, 0 down.");
  for (const LineStatus& line : status.lines) out.Sample("tavro_line_up", LineLabel(line), line.up ? 1 : 0);
  LineCounter(out, status, "tavro_line_rounds_total", "Poll rounds completed.", &LineStatus::rounds);
  LineCounter(out, status, "tavro_line_telegrams_total", "Telegrams sent to the PLC, retries included.",
              &LineStatus::telegrams);
  LineCounter(out, status, "tavro_line_retries_total", "Attempts that failed and were repeated.", &LineStatus::retries);
  LineCounter(out, status, "tavro_line_errors_total", "Commands that failed after every attempt.", &LineStatus::errors);
  LineCounter(out, status, "tavro_line_writes_total", "Writes carried out or tried on the line.", &LineStatus::writes);
  out.Family("tavro_line_last_round_seconds", "gauge", "How long the line's last poll round took.");
  for (const LineStatus& line : status.lines) {
    out.Sample("tavro_line_last_round_seconds", LineLabel(line), Seconds(line.round_time));
  }
  out.Family("tavro_line_round_duration_seconds", "histogram", "How long the line's poll rounds took.");
  for (const LineStatus& line : status.lines) {
    const RoundTimes& times = line.round_times;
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
  for (const LineStatus& line : status.lines) {
    if (line.last_good_round) {
      out.Sample("tavro_line_since_good_round_seconds", LineLabel(line),
                 std::max(0.0, SecondsBetween(*line.last_good_round, status.taken)));
    }
  }
}

void PointMetrics(Exposition& out, const GatewayStatus& status) {
  auto labels = [](const LineStatus& line, const PointStatus& point) {
    return Labels{{"line", line.name}, {"point", point.name}, {"operand", point.operand}};
  };
  out.Family("tavro_point_value", "gauge", "The last good value of each point; absent before the first.");
  for (const LineStatus& line : status.lines) {
    for (const PointStatus& point : line.points) {
      if (point.number) out.Sample("tavro_point_value", labels(line, point), *point.number);
    }
  }
  out.Family("tavro_point_quality", "gauge", "The quality of each point: 1 for the one it has, 0 for the others.");
  for (const LineStatus& line : status.lines) {
    for (const PointStatus& point : line.points) {
      for (const Quality quality : {Quality::kGood, Quality::kBad, Quality::kStale}) {
        Labels with_quality = labels(line, point);
        with_quality.emplace_back("quality", QualityName(quality));
        out.Sample("tavro_point_quality", with_quality, point.quality == quality ? 1 : 0);
      }
    }
  }
}

void LinkMetrics(Exposition& out, const GatewayStatus& status) {
  out.Family("tavro_output_connected", "gauge", "Whether an output of the gateway is connected: 1 yes, 0 no.");
  for (const LinkStatus& link : status.links) {
    out.Sample("tavro_output_connected", {{"output", link.output}, {"peer", link.peer}}, link.connected ? 1 : 0);
  }
}

nlohmann::ordered_json PointJson(const PointStatus& point) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["name"] = point.name;
  json["operand"] = point.operand;
  json["type"] = host::TypeName(point.type);
  json["value"] = point.number ? NumberJson(point.type, *point.number) : nlohmann::json(nullptr);
  json["quality"] = QualityName(point.quality);
  json["ts"] = point.read_at ? nlohmann::json(Timestamp(*point.read_at)) : nlohmann::json(nullptr);
  if (point.quality != Quality::kGood) json["error"] = point.error;
  return json;
}

nlohmann::ordered_json LineJson(const LineStatus& line) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["name"] = line.name;
  json["state"] = line.up ? "up" : "down";
  json["since"] = Timestamp(line.since);
  json["port"] = line.port;
  json["model"] = line.model;
  json["round_ms"] = std::round(static_cast<double>(line.round_time.count()) / 100.0) / 10.0;
  json["last_good_round"] =
      line.last_good_round ? nlohmann::json(Timestamp(*line.last_good_round)) : nlohmann::json(nullptr);
  json["rounds"] = line.rounds;
  json["telegrams"] = line.telegrams;
  json["retries"] = line.retries;
  json["errors"] = line.errors;
  json["writes"] = line.writes;
  if (!line.up) json["error"] = line.error;
  json["points"] = nlohmann::ordered_json::array();
  for (const PointStatus& point : line.points) json["points"].push_back(PointJson(point));
  return json;
}

}  // namespace

std::string MetricsText(const GatewayStatus& status) {
  Exposition out;
  LineMetrics(out, status);
  PointMetrics(out, status);
  LinkMetrics(out, status);
  return out.Take();
}

std::string StatusJson(const GatewayStatus& status) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["ts"] = Timestamp(status.taken);
  json["outputs"] = nlohmann::ordered_json::array();
  for (const LinkStatus& link : status.links) {
    json["outputs"].push_back({{"output", link.output}, {"peer", link.peer}, {"connected", link.connected}});
  }
  json["lines"] = nlohmann::ordered_json::array();
  for (const LineStatus& line : status.lines) json["lines"].push_back(LineJson(line));
  // Text from the driver or a port name may hold bytes that are no UTF-8.
  return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace tavro::gateway
