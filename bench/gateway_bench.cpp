// tavro-gateway with many lines: 32 simulated PLCs paced at 9600 baud 8N2 with
// a 10 ms turnaround, 50 points each polled as often as the line allows, one
// gateway publishing to a local mosquitto. Measures the gateway's CPU use,
// each line's rounds per second against the same line served alone by the
// gateway, and the time from a `set` to the publication of the new value.
// With every line running, also the cost of its HTTP output: the gateway's CPU
// with and without K clients that each fetch /metrics and /api/status (what
// the status page asks for) once a second. Prints the figures; sets no
// thresholds.
//
// Points 1 to C of every line change their value every 200 ms, so the
// gateway publishes all along.
//
//   gateway_bench [--lines N] [--points P] [--seconds S] [--writes W] [--changing C] [--scrapers K]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <numeric>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <tavro/host.hpp>
#if TAVRO_BENCH_HTTP
#include <httplib.h>
#endif

#include "testsupport/gateway/broker.h"
#include "testsupport/gateway/command.h"
#include "testsupport/gateway/mqtt_client.h"
#include "sim/simulator.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using tavro::testing::Broker;
using tavro::testing::Message;
using tavro::testing::MqttClient;

// Defaults for one run; ParseArguments overrides them and checks their ranges.
struct Settings {
  int lines = 32;
  int points = 50;
  double seconds = 10;
  int writes = 20;
  int changing = 10;  // points of each line whose value changes every 200 ms
  int scrapers = 10;  // HTTP clients, each asking once a second
};

bool ParseArguments(int argc, char** argv, Settings& s) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Every option takes a value, so a last argument without one fails the parse even when its
    // name is known.
    if (i + 1 >= argc) return false;
    if (arg == "--lines") {
      s.lines = std::atoi(argv[++i]);
    } else if (arg == "--points") {
      s.points = std::atoi(argv[++i]);
    } else if (arg == "--seconds") {
      s.seconds = std::atof(argv[++i]);
    } else if (arg == "--writes") {
      s.writes = std::atoi(argv[++i]);
    } else if (arg == "--changing") {
      s.changing = std::atoi(argv[++i]);
    } else if (arg == "--scrapers") {
      s.scrapers = std::atoi(argv[++i]);
    } else {
      return false;
    }
  }
  // atoi and atof give 0 for a non-number, which fails these checks for lines, points and seconds.
  // Point 0 is the writable one and points 1 to changing are the changing ones, so changing must
  // stay below points.
  return s.lines > 0 && s.points > 0 && s.points <= 200 && s.seconds > 0 && s.writes >= 0 && s.changing >= 0 &&
         s.changing < s.points && s.scrapers >= 0;
}

// CPU seconds (user + system) the process has used.
double CpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name in /proc/<pid>/stat can hold spaces and parentheses, so the text after its
  // last ')' is taken; +2 skips ") ", leaving field 3 first.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  // Fields 14 and 15 are user and system time, in clock ticks.
  for (int n = 3; fields >> field; ++n) {
    if (n == 14 || n == 15) ticks += std::atof(field.c_str());
    if (n == 15) break;
  }
  // Ticks over ticks per second: 250 ticks at 100 a second are 2.5 s.
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// One status a second per line (status_interval 1) feeds RoundRates; each line's port is the
// simulator link folder/plcN, each point MWp is polled with period 0, and only p0 is writable, the
// target of the set latency.
std::string Config(const std::string& folder, int port, int lines, int points, int http_port) {
  std::string text = "[broker]\nhost = \"127.0.0.1\"\nport = " + std::to_string(port) +
                     "\nprefix = \"bench\"\n\n[gateway]\nstatus_interval = 1\n\n";
  // An http_port of 0 leaves the HTTP section out.
  if (http_port > 0) text += "[http]\nlisten = \"127.0.0.1:" + std::to_string(http_port) + "\"\n\n";
  for (int l = 0; l < lines; ++l) {
    text += "[[line]]\nname = \"line" + std::to_string(l) + "\"\nport = \"" + folder + "/plc" + std::to_string(l) +
            "\"\nmodel = \"ps32\"\ntimeout_ms = 500\n";
    for (int p = 0; p < points; ++p) {
      text += "[[line.point]]\nname = \"p" + std::to_string(p) + "\"\noperand = \"MW" + std::to_string(p) +
              "\"\nperiod = 0\n" + (p == 0 ? "writable = true\n" : "");
    }
  }
  return text;
}

// Starts the gateway process on construction and stops it on destruction, so leaving Measure ends
// each run.
class GatewayRun {
 public:
  GatewayRun(const std::string& config, const std::string& log) {
    pid_ = tavro::testing::StartProcess({TAVRO_GATEWAY_PATH, config}, log);
  }
  ~GatewayRun() {
    kill(pid_, SIGTERM);
    // Waits for the process to end, so one run's gateway is gone before the next one starts.
    waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
};

// Rounds per second of each line from its status messages.
std::map<std::string, double> RoundRates(const std::vector<Message>& messages) {
  // The first and the last up status of one topic; a first_ms of -1 marks none seen yet.
  struct Seen {
    double first_ms = -1, last_ms = 0;
    int64_t first_rounds = 0, last_rounds = 0;
  };
  std::map<std::string, Seen> seen;
  auto millis = [](const std::string& ts) {
    std::tm tm{};
    strptime(ts.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
    // strptime reads the whole seconds as UTC; atof from offset 20, past the separator after the
    // seconds, adds the fraction as milliseconds, which holds for three fraction digits.
    return static_cast<double>(timegm(&tm)) * 1000 + std::atof(ts.c_str() + 20);
  };
  for (const Message& m : messages) {
    // The size check keeps the compare inside the topic.
    if (m.topic.size() < 7 || m.topic.compare(m.topic.size() - 7, 7, "/status") != 0) continue;
    // Parsed without exceptions: an invalid payload is not an object and is skipped, as is any
    // status whose state is not up.
    const auto json = nlohmann::json::parse(m.payload, nullptr, false);
    if (!json.is_object() || json.value("state", "") != "up") continue;
    Seen& s = seen[m.topic];
    const double at = millis(json["ts"].get<std::string>());
    const int64_t rounds = json["rounds"].get<int64_t>();
    // The first up status opens a topic's window; each later one moves its end.
    if (s.first_ms < 0) {
      s.first_ms = at;
      s.first_rounds = rounds;
    }
    s.last_ms = at;
    s.last_rounds = rounds;
  }
  std::map<std::string, double> rates;
  for (const auto& [topic, s] : seen) {
    // 20 more rounds over 10 000 ms give 2 rounds/s. A topic with a single status gets no entry,
    // so it drops out of the averages instead of counting as 0.
    if (s.last_ms > s.first_ms)
      rates[topic] = static_cast<double>(s.last_rounds - s.first_rounds) * 1000 / (s.last_ms - s.first_ms);
  }
  return rates;
}

struct Measured {
  std::map<std::string, double> rates;
  double values_per_second = 0;
  double cpu_percent = 0;
  std::vector<double> latencies_ms;
  // With the HTTP clients: the gateway's CPU, and how long each answer took.
  double scraped_cpu_percent = 0;
  std::vector<double> scrape_ms;
  size_t failed_scrapes = 0;
  size_t scraped_bytes = 0;
};

// `clients` threads, each fetching /metrics and /api/status once a second
// until `stop`; the time each answer took, in `ms`.
void Scrape(int port, int clients, const std::atomic<bool>& stop, Measured& measured) {
#if TAVRO_BENCH_HTTP
  // Guards the scrape fields of measured, which every client thread writes.
  std::mutex mutex;
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      httplib::Client client("127.0.0.1", port);
      client.set_keep_alive(true);
      // Spread over the second, as independent scrapers are.
      auto next = Clock::now() + std::chrono::milliseconds(1000 * c / clients);
      // stop is checked once a loop, so a client may sleep up to a second and fetch once more
      // before it ends.
      while (!stop) {
        std::this_thread::sleep_until(next);
        // The schedule steps from the planned time, not from when the fetches ended, so slow
        // answers don't shift it; after an answer that took over a second the next sleep returns
        // at once.
        next += 1s;
        for (const char* path : {"/metrics", "/api/status"}) {
          const auto sent = Clock::now();
          const auto answer = client.Get(path);
          const double ms = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
          std::lock_guard lock(mutex);
          // No answer or any status but 200 counts as failed, and its time is not kept.
          if (answer && answer->status == 200) {
            measured.scrape_ms.push_back(ms);
            measured.scraped_bytes += answer->body.size();
          } else {
            ++measured.failed_scrapes;
          }
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
#else
  // Built without cpp-httplib, nothing is fetched and the scrape fields stay at 0.
  static_cast<void>(port);
  static_cast<void>(clients);
  static_cast<void>(stop);
  static_cast<void>(measured);
#endif
}

// Runs, in order, an idle window, a window with HTTP clients when scrapers is above 0, and the set
// latencies; the gateway is stopped when it goes out of scope at return.
Measured Measure(const Settings& s, const std::string& folder, Broker& broker, int lines, int writes, int scrapers) {
  const std::string config = folder + "/gateway" + std::to_string(lines) + ".toml";
  const int http_port = scrapers > 0 ? tavro::testing::FreeLoopbackPort() : 0;
  std::ofstream(config) << Config(folder, broker.port(), lines, s.points, http_port);
  MqttClient client("127.0.0.1", broker.port());
  // Subscribed before the gateway starts, so no line's first up status is missed.
  client.Subscribe("bench/#");
  Measured measured;
  GatewayRun gateway(config, folder + "/gateway" + std::to_string(lines) + ".log");
  // Every line up before the clock starts.
  for (int l = 0; l < lines; ++l) {
    const std::string topic = "bench/line" + std::to_string(l) + "/status";
    if (!client.WaitFor(
            topic, [](const Message& m) { return m.payload.find("\"up\"") != std::string::npos; }, 60s)) {
      std::fprintf(stderr, "gateway_bench: %s never came up; see %s/gateway%d.log\n", topic.c_str(), folder.c_str(),
                   lines);
      // A line that is not up within 60 s ends the program with status 1.
      std::exit(1);
    }
  }
  std::this_thread::sleep_for(1s);
  // Messages from before this point are dropped, so the window counts only what the gateway
  // publishes during it.
  client.Clear();
  const double cpu_before = CpuSeconds(gateway.pid());
  const auto started = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(s.seconds));
  const double wall = std::chrono::duration<double>(Clock::now() - started).count();
  // CPU seconds over wall seconds: 0.5 s of CPU in 10 s is 5 %, a share of one core that can pass
  // 100 when several threads run.
  measured.cpu_percent = 100 * (CpuSeconds(gateway.pid()) - cpu_before) / wall;
  const std::vector<Message> messages = client.Messages();
  measured.rates = RoundRates(messages);
  // Any message whose topic has no /status in it counts as a published value.
  const auto values = std::count_if(messages.begin(), messages.end(),
                                    [](const Message& m) { return m.topic.find("/status") == std::string::npos; });
  measured.values_per_second = static_cast<double>(values) / wall;

  if (scrapers > 0) {
    std::atomic<bool> stop{false};
    std::thread load([&] { Scrape(http_port, scrapers, stop, measured); });
    // A second's head start, so every client has begun its schedule before the CPU window opens.
    std::this_thread::sleep_for(1s);  // every client under way
    const double scraped_before = CpuSeconds(gateway.pid());
    const auto scraping = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(s.seconds));
    const double scraped_wall = std::chrono::duration<double>(Clock::now() - scraping).count();
    measured.scraped_cpu_percent = 100 * (CpuSeconds(gateway.pid()) - scraped_before) / scraped_wall;
    // Scrape returns once all its client threads have ended, so join waits for them.
    stop = true;
    load.join();
  }

  // Each write sets a new value, 1000 + w, and the list is cleared before it, so neither an
  // earlier publication nor an earlier write can match.
  MqttClient writer("127.0.0.1", broker.port());
  for (int w = 0; w < writes; ++w) {
    const int value = 1000 + w;
    client.Clear();
    const auto sent = Clock::now();
    writer.Publish("bench/line0/p0/set", std::to_string(value), 1);
    const auto got = client.WaitFor(
        "bench/line0/p0",
        [value](const Message& m) {
          // A payload that doesn't parse or has no value gives -1, never equal to a value of 1000
          // or more.
          return nlohmann::json::parse(m.payload, nullptr, false).value("value", -1) == value;
        },
        30s);
    // A write without a matching publication in 30 s is left out, so there may be fewer latencies
    // than writes.
    if (got) measured.latencies_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
    std::this_thread::sleep_for(100ms);
  }
  return measured;
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // With an even count the upper middle is taken: {1, 2, 3, 4} gives 3.
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  if (!ParseArguments(argc, argv, s)) {
    std::fprintf(stderr, "usage: gateway_bench [--lines N] [--points P] [--seconds S] [--writes W] [--changing C]\n");
    return 2;
  }
  std::string why;
  if (!tavro::testing::BrokerAvailable(&why)) {
    std::printf("gateway_bench skipped: mosquitto not installed: %s\n", why.c_str());
    return 0;
  }
  // mkdtemp fills in the XXXXXX in place, so the pattern has to be a writable array.
  char pattern[] = "/tmp/gateway-bench.XXXXXX";
  const std::string folder = mkdtemp(pattern);
  Broker broker;
  std::vector<std::unique_ptr<tavro::sim::Simulator>> plcs;
  // Simulator l's link is folder/plcl, the port Config names for line l.
  for (int l = 0; l < s.lines; ++l) {
    tavro::sim::Options options;
    options.model = tavro::sim::Model::kPs32;
    options.link_path = folder + "/plc" + std::to_string(l);
    options.pace_baud = 9600;
    options.turnaround_ms = 10;
    plcs.push_back(std::make_unique<tavro::sim::Simulator>(options));
    std::string error;
    if (!plcs.back()->Start(&error)) {
      std::fprintf(stderr, "gateway_bench: simulator: %s\n", error.c_str());
      return 1;
    }
  }
  std::atomic<bool> stop{false};
  // Every 200 ms writes tick into MW1 to MWchanging of every simulator; tick wraps at 65536. It
  // runs through both Measure calls.
  std::thread changer([&] {
    for (uint16_t tick = 0; !stop; ++tick) {
      for (auto& plc : plcs) {
        for (int p = 1; p <= s.changing; ++p)
          plc->SetOperand("MW" + std::to_string(p) + "=" + std::to_string(tick), nullptr);
      }
      std::this_thread::sleep_for(200ms);
    }
  });
  std::printf(
      "gateway_bench: %d lines x %d points (MW0..MW%d, polled as often as the line allows), PS32 simulators\n"
      "  paced at 9600 baud 8N2 in both directions with a 10 ms turnaround; mosquitto on loopback\n",
      s.lines, s.points, s.points - 1);
  // The plan is made only to print the bound; the printing takes LineTime's count as microseconds,
  // so 200 000 gives 200.0 ms and 5 rounds/s.
  std::vector<tavro::host::Point> points;
  for (int p = 0; p < s.points; ++p) points.push_back({"MW" + std::to_string(p), tavro::host::Type::kUInt16});
  tavro::host::PlanOptions plan_options;
  plan_options.cost = tavro::host::CostModel::For({}, std::chrono::milliseconds(10));
  plan_options.module_path = TAVRO_MODULE_PATH;
  const auto plan = tavro::host::MakePlan(points, tavro::host::Model::kPs32, plan_options);
  // Without a plan, the bound is not printed.
  if (plan) {
    std::printf("  the plan: %zu block reads per round, %.1f ms of line time: at most %.2f rounds/s\n",
                plan->reads.size(), static_cast<double>(plan->LineTime().count()) / 1000,
                1e6 / static_cast<double>(plan->LineTime().count()));
  }
  // The single line uses only plc0 and never scrapes; the run with all lines scrapes only when
  // built with HTTP.
  const Measured alone = Measure(s, folder, broker, 1, s.writes, 0);
  const Measured all = Measure(s, folder, broker, s.lines, s.writes, TAVRO_BENCH_HTTP ? s.scrapers : 0);
  // Without two up statuses from line0 the rate is 0, and the ratios below print as 0.
  const double alone_rate = alone.rates.count("bench/line0/status") ? alone.rates.at("bench/line0/status") : 0;
  std::vector<double> rates;
  // Only lines with a rate in RoundRates are counted here.
  for (const auto& [topic, rate] : all.rates) rates.push_back(rate);
  const double mean =
      rates.empty() ? 0 : std::accumulate(rates.begin(), rates.end(), 0.0) / static_cast<double>(rates.size());
  const double lowest = rates.empty() ? 0 : *std::min_element(rates.begin(), rates.end());
  std::printf("\n  one line alone:   %.2f rounds/s, gateway CPU %.1f %% of one core\n", alone_rate, alone.cpu_percent);
  std::printf("  %d lines at once: %.2f rounds/s per line on average (lowest %.2f), gateway CPU %.1f %% of one core\n",
              s.lines, mean, lowest, all.cpu_percent);
  std::printf(
      "  values published: %.0f per second with one line, %.0f with all (%d points per line changing every 200 ms)\n",
      alone.values_per_second, all.values_per_second, s.changing);
  std::printf("  ratio to alone:   %.3f on average, %.3f for the slowest line (%zu lines measured)\n",
              alone_rate > 0 ? mean / alone_rate : 0, alone_rate > 0 ? lowest / alone_rate : 0, rates.size());
  auto latency = [](const char* what, const std::vector<double>& ms) {
    if (ms.empty()) return;
    std::printf("  set -> new value published, %s: median %.0f ms, max %.0f ms (%zu writes)\n", what, Median(ms),
                *std::max_element(ms.begin(), ms.end()), ms.size());
  };
  latency("one line", alone.latencies_ms);
  latency("all lines", all.latencies_ms);
  // TAVRO_BENCH_HTTP is used as a value here as well as in #if, so it has to be defined as a
  // number.
  if (!TAVRO_BENCH_HTTP) {
    std::printf("  HTTP output: not measured (built without cpp-httplib)\n");
  } else if (s.scrapers > 0) {
    const size_t answers = all.scrape_ms.size();
    std::printf(
        "  HTTP output, %d lines: gateway CPU %.1f %% of one core without clients, %.1f %% with %d clients each\n"
        "    fetching /metrics and /api/status once a second (%zu answers, %zu failed, %.0f kB each on average,\n"
        "    answer time median %.1f ms, max %.1f ms)\n",
        s.lines, all.cpu_percent, all.scraped_cpu_percent, s.scrapers, answers, all.failed_scrapes,
        answers > 0 ? static_cast<double>(all.scraped_bytes) / static_cast<double>(answers) / 1024 : 0,
        Median(all.scrape_ms),
        all.scrape_ms.empty() ? 0 : *std::max_element(all.scrape_ms.begin(), all.scrape_ms.end()));
  }
  // The changer calls SetOperand on the simulators, so it is stopped before they are destroyed and
  // the folder is removed.
  stop = true;
  changer.join();
  plcs.clear();
  std::filesystem::remove_all(folder);
  return 0;
}
