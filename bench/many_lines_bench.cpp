// How much of its own rate each line keeps when many run at once: 32
// instances on 32 pseudo-terminals, each simulator keeping a real line's time
// in both directions and thinking for a turnaround before each answer, each
// instance driven from its own host thread. The driver shares nothing between
// instances but the module-wide `ended` flag, so each line should keep
// (nearly) the rate it reaches alone.
//
//   many_lines_bench [--lines N] [--seconds S] [--baud B] [--turnaround MS] [--alone K]
//
// K lines are first measured one at a time; then all N together.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/sim_line.h"

namespace tavro::test {
namespace {

struct Settings {
  int lines = 32;
  double seconds = 5;
  uint32_t baud = 9600;
  int turnaround_ms = 10;  // an assumed PLC turnaround (README)
  int alone = 4;
};

// Single word reads until `stop`; returns reads per second, or -1 when a read failed.
double Drive(SimLine& line, const AddressDescriptor& word, const std::atomic<bool>& go, const std::atomic<bool>& stop) {
  while (!go.load()) std::this_thread::yield();
  uint8_t buffer[4] = {};
  IoRequest io{"MW10", 0, word, 0, 1, 0, buffer};
  long reads = 0;
  const auto started = std::chrono::steady_clock::now();
  while (!stop.load()) {
    if (line.Run(KOV_SINGLE_READ, &io) != KOV_RESULT_OK) return -1;
    ++reads;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return static_cast<double>(reads) / seconds;
}

std::vector<double> Measure(const std::vector<SimLine*>& lines, const std::vector<AddressDescriptor>& words,
                            double seconds) {
  std::atomic<bool> go{false}, stop{false};
  std::vector<double> rates(lines.size());
  std::vector<std::thread> hosts;
  for (size_t i = 0; i < lines.size(); ++i) {
    hosts.emplace_back([&, i] { rates[i] = Drive(*lines[i], words[i], go, stop); });
  }
  go = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& host : hosts) host.join();
  return rates;
}

int Main(int argc, char** argv) {
  Settings settings;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--lines")
      settings.lines = std::atoi(argv[i + 1]);
    else if (name == "--seconds")
      settings.seconds = std::atof(argv[i + 1]);
    else if (name == "--baud")
      settings.baud = static_cast<uint32_t>(std::atol(argv[i + 1]));
    else if (name == "--turnaround")
      settings.turnaround_ms = std::atoi(argv[i + 1]);
    else if (name == "--alone")
      settings.alone = std::atoi(argv[i + 1]);
    else {
      std::fprintf(stderr,
                   "usage: many_lines_bench [--lines N] [--seconds S] [--baud B] [--turnaround MS] [--alone K]\n");
      return 2;
    }
  }
  host::ConfigureLog({.stream = nullptr});
  if (!LoadedModule().loaded()) return 2;

  std::vector<std::unique_ptr<SimLine>> owned;
  std::vector<SimLine*> lines;
  std::vector<AddressDescriptor> words;
  for (int i = 0; i < settings.lines; ++i) {
    const sim::Model model = i % 2 == 0 ? sim::Model::kPs32 : sim::Model::kPs306;
    LineOptions options = Options(model, 10 + i, 100, {}, settings.baud);
    options.turnaround_ms = settings.turnaround_ms;
    owned.push_back(std::make_unique<SimLine>(options));
    std::string error;
    if (!owned.back()->Start(&error)) {
      std::fprintf(stderr, "line %d: %s\n", i, error.c_str());
      return 2;
    }
    lines.push_back(owned.back().get());
    ParseRequest request{"MW10", 0, 0, 1, {}};
    if (lines.back()->Run(KOV_SINGLE_ADDRESS_PARSER, &request) != KOV_RESULT_OK) return 2;
    words.push_back(request.descriptor);
  }

  // A short unmeasured run first, so that no line pays for the start-up.
  Measure(lines, words, 0.5);
  const int alone = std::min(settings.alone, settings.lines);
  std::vector<double> alone_rates;
  for (int i = 0; i < alone; ++i) {
    const double rate = Measure({lines[static_cast<size_t>(i)]}, {words[static_cast<size_t>(i)]}, settings.seconds)[0];
    if (rate < 0) {
      std::fprintf(stderr, "a read failed on line %d alone\n", i);
      return 1;
    }
    alone_rates.push_back(rate);
    std::printf("line %2d alone        %7.1f reads/s\n", i, rate);
  }
  double alone_mean = 0;
  for (const double rate : alone_rates) alone_mean += rate;
  alone_mean /= static_cast<double>(alone_rates.size());

  const std::vector<double> together = Measure(lines, words, settings.seconds);
  double lowest = together[0], mean = 0, total = 0;
  for (const double rate : together) {
    if (rate < 0) {
      std::fprintf(stderr, "a read failed with all lines running\n");
      return 1;
    }
    lowest = std::min(lowest, rate);
    total += rate;
  }
  mean = total / static_cast<double>(together.size());
  // A word read is 8 characters out and 7 back, of 11 bits each, and the turnaround.
  const double limit = 1000 / (15 * 11 * 1000.0 / settings.baud + settings.turnaround_ms);
  std::printf("both directions paced at %u baud, turnaround %d ms: the line allows %.1f reads/s\n", settings.baud,
              settings.turnaround_ms, limit);
  std::printf("alone (mean of %d)   %7.1f reads/s, %5.1f %% of the line's limit\n", alone, alone_mean,
              100 * alone_mean / limit);
  std::printf(
      "%d lines together    %7.1f reads/s per line (lowest %.1f), %.0f reads/s in all, %5.1f %% of the "
      "line's limit\n",
      settings.lines, mean, lowest, total, 100 * mean / limit);
  std::printf("kept                 %5.1f %% on average, %5.1f %% on the slowest line\n", 100 * mean / alone_mean,
              100 * lowest / alone_mean);
  return 0;
}

}  // namespace
}  // namespace tavro::test

int main(int argc, char** argv) { return tavro::test::Main(argc, argv); }
