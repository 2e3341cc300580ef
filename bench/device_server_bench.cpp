// Single reads through a device server's port against the same reads over
// a direct pseudo-terminal, in one run: what the host library's relay (the
// pseudo-terminal it hands the driver, its event-loop thread, loopback TCP)
// adds to each exchange. The simulator serves raw TCP itself, as
// tavro-sim --listen does.
//
//   - unpaced: each exchange timed alone; the two ports take turns read by
//     read so that the load of a shared machine falls on both alike; median
//     and p99 of each, of the difference within each pair, and the ratio;
//   - paced at 9600 baud 8N2: rounds of reads, where the line's own time
//     dominates, both ways in turns; the ratio of the median rounds.
// Prints figures; sets no thresholds.
//
//   device_server_bench [--reads N] [--paced-reads N] [--paced-rounds N]
#include <tavro/host.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "sim/simulator.h"

namespace {

using Clock = std::chrono::steady_clock;
using Micros = std::chrono::duration<double, std::micro>;

struct Settings {
  int reads = 4000;
  int paced_reads = 20;
  int paced_rounds = 9;
};

bool ParseArguments(int argc, char** argv, Settings& settings) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--reads" && i + 1 < argc) {
      settings.reads = std::atoi(argv[++i]);
    } else if (arg == "--paced-reads" && i + 1 < argc) {
      settings.paced_reads = std::atoi(argv[++i]);
    } else if (arg == "--paced-rounds" && i + 1 < argc) {
      settings.paced_rounds = std::atoi(argv[++i]);
    } else {
      return false;
    }
  }
  return settings.reads >= 10 && settings.paced_reads >= 1 && settings.paced_rounds >= 1;
}

// A simulated PS32 with a line open to it, on its pseudo-terminal or on
// its TCP port.
struct Setup {
  std::unique_ptr<tavro::sim::Simulator> plc;
  tavro::host::Line line;
};

bool Open(Setup& setup, bool tcp, uint32_t pace_baud) {
  tavro::sim::Options options;
  options.model = tavro::sim::Model::kPs32;
  options.pace_baud = pace_baud;
  if (tcp) options.listen = "127.0.0.1:0";
  setup.plc = std::make_unique<tavro::sim::Simulator>(options);
  std::string error;
  if (!setup.plc->Start(&error) || !setup.plc->SetOperand("MW12=0x1234", &error)) {
    std::fprintf(stderr, "device_server_bench: simulator: %s\n", error.c_str());
    return false;
  }
  tavro::host::LineConfig config;
  config.port = setup.plc->port_path();
  config.module_path = TAVRO_MODULE_PATH;
  config.timeout = std::chrono::milliseconds(1000);
  if (const tavro::host::Status opened = setup.line.Open(config); !opened) {
    std::fprintf(stderr, "device_server_bench: %s: %s\n", config.port.c_str(), opened.error().message.c_str());
    return false;
  }
  return true;
}

// One read, timed; negative when it failed.
double TimedRead(tavro::host::Line& line) {
  const auto start = Clock::now();
  const auto value = line.Read("MW12");
  const double took = Micros(Clock::now() - start).count();
  return value && *value == 0x1234 ? took : -1;
}

double Percentile(std::vector<double> values, double share) {
  std::sort(values.begin(), values.end());
  const size_t at = std::min(values.size() - 1, static_cast<size_t>(share * static_cast<double>(values.size())));
  return values[at];
}

bool Unpaced(const Settings& settings) {
  Setup direct;
  Setup tcp;
  if (!Open(direct, false, 0) || !Open(tcp, true, 0)) return false;
  std::vector<double> direct_us;
  std::vector<double> tcp_us;
  std::vector<double> added_us;
  // Warm-up: first exchanges pay for caches and the loop thread's start.
  for (int i = 0; i < 50; ++i) {
    TimedRead(direct.line);
    TimedRead(tcp.line);
  }
  // The two ports take turns read by read, and each tcp:// read is set
  // against the direct one just before it: the machine's other work falls on
  // both of a pair alike.
  for (int i = 0; i < settings.reads; ++i) {
    direct_us.push_back(TimedRead(direct.line));
    tcp_us.push_back(TimedRead(tcp.line));
    added_us.push_back(tcp_us.back() - direct_us.back());
  }
  const auto failed = [](const std::vector<double>& v) {
    return std::count_if(v.begin(), v.end(), [](double x) { return x < 0; });
  };
  if (failed(direct_us) != 0 || failed(tcp_us) != 0) {
    std::fprintf(stderr, "device_server_bench: %ld direct and %ld tcp reads failed\n",
                 static_cast<long>(failed(direct_us)), static_cast<long>(failed(tcp_us)));
    return false;
  }
  const double direct_median = Percentile(direct_us, 0.5);
  const double tcp_median = Percentile(tcp_us, 0.5);
  const double direct_p99 = Percentile(direct_us, 0.99);
  const double tcp_p99 = Percentile(tcp_us, 0.99);
  std::printf("single reads, unpaced, %zu each, the two ports taking turns:\n", direct_us.size());
  std::printf("  direct pseudo-terminal     median %7.1f us   p99 %7.1f us\n", direct_median, direct_p99);
  std::printf("  tcp:// through the relay   median %7.1f us   p99 %7.1f us\n", tcp_median, tcp_p99);
  std::printf("  added by the relay         median %7.1f us   p99 %7.1f us   (of each read against its pair)\n",
              Percentile(added_us, 0.5), Percentile(added_us, 0.99));
  std::printf("  ratio of the medians       %.2f\n", tcp_median / direct_median);
  return true;
}

bool Paced(const Settings& settings) {
  constexpr uint32_t kBaud = 9600;
  Setup direct;
  Setup tcp;
  if (!Open(direct, false, kBaud) || !Open(tcp, true, kBaud)) return false;
  auto round = [&](tavro::host::Line& line) {
    const auto start = Clock::now();
    for (int i = 0; i < settings.paced_reads; ++i) {
      if (TimedRead(line) < 0) return -1.0;
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  };
  TimedRead(direct.line);
  TimedRead(tcp.line);
  // Rounds of the two take turns; the median round of each is compared, so
  // that a round slowed down by the machine's other work weighs on neither.
  std::vector<double> direct_ms;
  std::vector<double> tcp_ms;
  for (int i = 0; i < settings.paced_rounds; ++i) {
    direct_ms.push_back(round(direct.line));
    tcp_ms.push_back(round(tcp.line));
  }
  if (*std::min_element(direct_ms.begin(), direct_ms.end()) < 0 ||
      *std::min_element(tcp_ms.begin(), tcp_ms.end()) < 0) {
    std::fprintf(stderr, "device_server_bench: a paced read failed\n");
    return false;
  }
  const double direct_round = Percentile(direct_ms, 0.5);
  const double tcp_round = Percentile(tcp_ms, 0.5);
  std::printf("paced at %u baud 8N2, %d rounds of %d single reads each, taking turns (median round):\n", kBaud,
              settings.paced_rounds, settings.paced_reads);
  std::printf("  direct %.1f ms, tcp:// %.1f ms (%.2f ms a read against %.2f), tcp:// / direct %.3f (%+.2f %%)\n",
              direct_round, tcp_round, tcp_round / settings.paced_reads, direct_round / settings.paced_reads,
              tcp_round / direct_round, 100.0 * (tcp_round / direct_round - 1));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  if (!ParseArguments(argc, argv, settings)) {
    std::fprintf(stderr, "usage: device_server_bench [--reads N (>= 10)] [--paced-reads N] [--paced-rounds N]\n");
    return 2;
  }
  return Unpaced(settings) && Paced(settings) ? 0 : 1;
}
