// Polling 200 data points in a realistic spread (clustered marker words,
// scattered bits, inputs and outputs, a few floats) against the simulator
// paced at 9600 baud 8N2: the poll planner's block reads against reading
// point by point. Prints reads per round, the mean round time and the cost
// model's line time for each, and their ratios; sets no thresholds.
//
// The simulator keeps the line's time in both directions: a reply starts once
// its request would have arrived at 9600 baud, plus the PLC's turnaround.
//
//   plan_bench [--rounds N] [--model ps32|ps306] [--turnaround-ms T] [--no-pace]
#include <tavro/host.hpp>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "sim/simulator.h"

namespace {

using Clock = std::chrono::steady_clock;
using tavro::host::Point;
using tavro::host::Type;

constexpr uint32_t kBaud = 9600;
constexpr int kFrameBits = 11;  // 8N2

struct Settings {
  int rounds = 3;
  tavro::host::Model model = tavro::host::Model::kPs32;
  double turnaround_ms = 0;
  bool pace = true;
};

bool ParseArguments(int argc, char** argv, Settings& settings) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--rounds" && has_value) {
      settings.rounds = std::atoi(argv[++i]);
    } else if (arg == "--model" && has_value) {
      auto model = tavro::host::ModelFromName(argv[++i]);
      if (!model) return false;
      settings.model = *model;
    } else if (arg == "--turnaround-ms" && has_value) {
      settings.turnaround_ms = std::atof(argv[++i]);
    } else if (arg == "--no-pace") {
      settings.pace = false;
    } else {
      return false;
    }
  }
  return settings.rounds > 0 && settings.turnaround_ms >= 0;
}

// The tag list of a small plant section: 200 points.
std::vector<Point> PlantPoints() {
  std::vector<Point> points;
  auto add = [&](const std::string& operand, Type type) { points.push_back(Point{operand, type}); };
  // Process values: a block of 40 consecutive marker words, signed and unsigned.
  for (int n = 100; n < 140; ++n) add("MW" + std::to_string(n), n % 3 == 0 ? Type::kInt16 : Type::kUInt16);
  // Set points every other word.
  for (int n = 400; n < 432; n += 2) add("MW" + std::to_string(n), Type::kUInt16);
  // Counters and a status area.
  for (int n = 1000; n < 1020; ++n) add("MW" + std::to_string(n), Type::kUInt16);
  // Ten floats and four 32-bit counters.
  for (int n = 2000; n < 2020; n += 2) add("MW" + std::to_string(n), Type::kFloat);
  for (int n = 2100; n < 2108; n += 2) add("MW" + std::to_string(n), Type::kUInt32);
  // Two alarm words' bits, and bits scattered over the marker area.
  for (int bit = 0; bit < 32; ++bit)
    add("M" + std::to_string(50 + bit / 16) + "." + std::to_string(bit % 16), Type::kBit);
  for (int k = 0; k < 12; ++k) add("M" + std::to_string(200 + 97 * k) + "." + std::to_string(k % 16), Type::kBit);
  // Marker bytes.
  for (int k = 0; k < 10; ++k) add("MB" + std::to_string(300 + k / 2) + (k % 2 ? ".8" : ".0"), Type::kUInt8);
  // Digital inputs, analog inputs, digital outputs, analog outputs.
  for (int k = 0; k < 32; ++k) add("I" + std::to_string(k / 16) + "." + std::to_string(k % 16), Type::kBit);
  for (int n = 10; n < 18; ++n) add("IW" + std::to_string(n), Type::kInt16);
  for (int k = 0; k < 12; ++k) add("Q0." + std::to_string(k), Type::kBit);
  for (int n = 20; n < 24; ++n) add("QW" + std::to_string(n), Type::kInt16);
  return points;
}

struct Measured {
  double mean_round_s = 0;
  double reads_per_round = 0;
  double line_time_s = 0;
  bool all_good = true;
  std::vector<uint32_t> values;  // the bits of each point in the last round
};

Measured Poll(tavro::host::Line& line, const tavro::host::Plan& plan, tavro::sim::Simulator& plc, int rounds) {
  Measured measured;
  const uint64_t before = plc.counters().read_requests;
  const auto started = Clock::now();
  for (int round = 0; round < rounds; ++round) {
    const tavro::host::Round result = line.Poll(plan);
    measured.values.clear();
    for (const auto& value : result.values) {
      if (value.quality != tavro::host::Quality::kGood) {
        measured.all_good = false;
        std::fprintf(stderr, "plan_bench: %s\n", value.error.message.c_str());
      }
      measured.values.push_back(value.value.raw);
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  measured.mean_round_s = seconds / rounds;
  measured.reads_per_round = static_cast<double>(plc.counters().read_requests - before) / rounds;
  measured.line_time_s = static_cast<double>(plan.LineTime().count()) / 1e6;
  return measured;
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  if (!ParseArguments(argc, argv, settings)) {
    std::fprintf(stderr, "usage: plan_bench [--rounds N] [--model ps32|ps306] [--turnaround-ms T] [--no-pace]\n");
    return 2;
  }
  const std::vector<Point> points = PlantPoints();

  tavro::sim::Options options;
  options.model = settings.model == tavro::host::Model::kPs32 ? tavro::sim::Model::kPs32 : tavro::sim::Model::kPs306;
  options.pace_baud = settings.pace ? kBaud : 0;
  options.frame_bits = kFrameBits;
  options.turnaround_ms = static_cast<int>(std::lround(settings.turnaround_ms));
  tavro::sim::Simulator plc(options);
  std::string error;
  if (!plc.Start(&error)) {
    std::fprintf(stderr, "plan_bench: simulator: %s\n", error.c_str());
    return 1;
  }
  std::mt19937 random(7);
  for (uint32_t address = 0; address <= 0xFFFF; ++address) {
    plc.SetByte(static_cast<uint16_t>(address), static_cast<uint8_t>(random()));
  }

  tavro::host::LineConfig config;
  config.port = plc.port_path();
  config.model = settings.model;
  config.timeout = std::chrono::milliseconds(1000);
  config.module_path = TAVRO_MODULE_PATH;
  tavro::host::Line line;
  if (auto opened = line.Open(config); !opened) {
    std::fprintf(stderr, "plan_bench: %s\n", opened.error().message.c_str());
    return 1;
  }
  tavro::host::PlanOptions plan_options;
  plan_options.cost = tavro::host::CostModel::For(
      config.settings, std::chrono::microseconds(std::lround(settings.turnaround_ms * 1000)));
  plan_options.module_path = config.module_path;
  auto planned = tavro::host::MakePlan(points, settings.model, plan_options);
  plan_options.merge = false;
  auto by_point = tavro::host::MakePlan(points, settings.model, plan_options);
  if (!planned || !by_point) {
    std::fprintf(stderr, "plan_bench: %s\n", (planned ? by_point : planned).error().message.c_str());
    return 1;
  }

  const Measured single = Poll(line, *by_point, plc, settings.rounds);
  const Measured merged = Poll(line, *planned, plc, settings.rounds);

  std::printf("plan_bench: %zu points on a %s, %s, %d round%s each\n", points.size(),
              tavro::host::ModelName(settings.model),
              settings.pace ? "both directions paced at 9600 baud 8N2" : "unpaced (smoke run)", settings.rounds,
              settings.rounds == 1 ? "" : "s");
  std::printf("  PLC turnaround %d ms per answer\n", options.turnaround_ms);
  std::printf("  %-15s %12s %14s %18s\n", "", "reads/round", "round time", "line time (model)");
  std::printf("  %-15s %12.0f %12.3f s %16.3f s\n", "point by point", single.reads_per_round, single.mean_round_s,
              single.line_time_s);
  std::printf("  %-15s %12.0f %12.3f s %16.3f s\n", "planned", merged.reads_per_round, merged.mean_round_s,
              merged.line_time_s);
  std::printf("  %-15s %11.1fx %13.2fx %17.2fx\n", "ratio", single.reads_per_round / merged.reads_per_round,
              single.mean_round_s / merged.mean_round_s, single.line_time_s / merged.line_time_s);

  bool same = single.values == merged.values;
  if (!same) std::fprintf(stderr, "plan_bench: planned values differ from point-by-point values\n");
  if (!single.all_good || !merged.all_good || !same) return 1;
  std::printf("plan_bench: all values good and equal in both modes\n");
  return 0;
}
