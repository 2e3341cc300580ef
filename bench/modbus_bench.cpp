// tavro-gateway's Modbus TCP server against the floor: a plain libmodbus
// server (one select loop, modbus_receive/modbus_reply on a
// modbus_mapping_t) in the same run. N clients (libmodbus, one thread each)
// read 100 holding registers as fast as they can; requests per second and
// the p50/p99 latency of each server. Then the time from a change in the PLC
// to the new value being readable over Modbus, against the point's period
// plus one round. Prints the figures; sets no thresholds.
//
//   modbus_bench [--clients N] [--seconds S] [--changes C]
#include <arpa/inet.h>
#include <modbus.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/gateway/broker.h"
#include "testsupport/gateway/command.h"
#include "sim/simulator.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Benchmarks the gateway's Modbus TCP server against a minimal libmodbus server, then times how
// long a change in a simulated PLC takes to become readable over Modbus. main starts a broker and
// the simulator, writes a gateway configuration that maps MW0..MW99 to holding registers 0..99,
// launches the gateway and waits on a probe connection until register 99 reads 99. Load then
// drives each server in turn with one thread per client. Later the same probe connection polls
// register 0 after each simulated change. Load's threads share only the go/stop flags and the
// error counter, and each writes to its own latency vector.
constexpr int kRegisters = 100;
// Also the upper bound of the random wait before each timed change; std::to_string(100 / 1000.0)
// writes the period as 0.100000 seconds.
constexpr int kPeriodMs = 100;  // of the point whose changes are timed

// Defaults that stay in place when a flag is absent; ParseArguments only replaces a field with a
// positive value.
struct Settings {
  int clients = 16;
  int seconds = 5;
  int changes = 20;
};

// Every flag takes a value, so the loop consumes name/value pairs. The parse fails on a trailing
// flag with no value, a value that atoi reads as zero or negative, or an unknown name. The value
// is checked before the name, so both --clients 0 and --bogus 0 return false. A repeated flag
// keeps its last value.
bool ParseArguments(int argc, char** argv, Settings& s) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return false;
    const int value = std::atoi(argv[++i]);
    // atoi gives 0 for text that is not a number, so --seconds abc is rejected here too. A
    // positive --changes guarantees that delays is non-empty when main indexes its percentiles.
    if (value <= 0) return false;
    if (arg == "--clients") {
      s.clients = value;
    } else if (arg == "--seconds") {
      s.seconds = value;
    } else if (arg == "--changes") {
      s.changes = value;
    } else {
      return false;
    }
  }
  return true;
}

// A free loopback port (released at once: the servers bind it right after).
int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // Binding to port 0 lets the kernel choose an unused port; getsockname then reads the chosen
  // number back.
  bind(fd, reinterpret_cast<sockaddr*>(&address), length);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// The floor: libmodbus's own many-clients server over a plain mapping.
class ReferenceServer {
 public:
  // Register i holds the value i, the same value main gives MWi in the simulator, so both servers
  // return identical words. The listening socket exists before the thread starts, because Run uses
  // listener_ at once.
  explicit ReferenceServer(int port) : port_(port) {
    context_ = modbus_new_tcp("127.0.0.1", port);
    mapping_ = modbus_mapping_new(0, 0, kRegisters, 0);
    for (int i = 0; i < kRegisters; ++i) mapping_->tab_registers[i] = static_cast<uint16_t>(i);
    listener_ = modbus_tcp_listen(context_, 64);
    thread_ = std::thread([this] { Run(); });
  }
  // Run checks stop_ only between selects, so stopping can take up to one 100 ms timeout. The
  // thread is joined before the context and the mapping it uses are freed.
  ~ReferenceServer() {
    stop_ = true;
    thread_.join();
    if (listener_ >= 0) close(listener_);
    modbus_mapping_free(mapping_);
    modbus_free(context_);
  }
  bool listening() const { return listener_ >= 0; }
  int port() const { return port_; }

 private:
  // A single-threaded select server. When the listener is ready, the new connection joins the
  // watched set. Any other ready descriptor gets one request received and answered from mapping_.
  // A negative receive drops the descriptor. A zero length gets no reply and keeps the connection
  // open.
  void Run() {
    fd_set all;
    FD_ZERO(&all);
    FD_SET(listener_, &all);
    int highest = listener_;
    uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    while (!stop_) {
      fd_set ready = all;
      // The 100 ms timeout limits how long the loop can miss stop_; after a timeout or an error,
      // the loop only rechecks the flag.
      timeval wait{0, 100000};
      if (select(highest + 1, &ready, nullptr, nullptr, &wait) <= 0) continue;
      // Scanning every number up to highest covers the listener and every accepted client. highest
      // never shrinks, so FD_ISSET skips descriptors that have been closed.
      for (int fd = 0; fd <= highest; ++fd) {
        if (!FD_ISSET(fd, &ready)) continue;
        if (fd == listener_) {
          const int client = accept(listener_, nullptr, nullptr);
          if (client >= 0) {
            FD_SET(client, &all);
            highest = std::max(highest, client);
          }
          continue;
        }
        // One context serves all connections by switching its socket before each receive. This
        // works because this single thread handles requests one at a time.
        modbus_set_socket(context_, fd);
        const int length = modbus_receive(context_, query);
        if (length > 0) {
          modbus_reply(context_, query, length, mapping_);
        } else if (length < 0) {
          close(fd);
          FD_CLR(fd, &all);
        }
      }
    }
  }

  int port_;
  modbus_t* context_ = nullptr;
  modbus_mapping_t* mapping_ = nullptr;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Results of one Load run; everything but errors stays zero when no read succeeded.
struct Figures {
  double requests_per_second = 0;
  double p50_us = 0;
  double p99_us = 0;
  uint64_t errors = 0;
};

// Starts one thread per client, each with its own connection to unit 1. The threads connect first,
// then spin on go, so the timed window begins with all connections open. Each thread reads
// registers 0..99 until stop and appends the time of each successful read to its own vector, so no
// lock is needed. join makes those vectors visible here. A client that cannot connect, or a read
// that fails, counts only in errors.
Figures Load(int port, const Settings& s) {
  std::atomic<bool> go{false};
  std::atomic<bool> stop{false};
  std::vector<std::vector<double>> latencies(static_cast<size_t>(s.clients));
  std::atomic<uint64_t> errors{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < s.clients; ++c) {
    clients.emplace_back([&, c] {
      modbus_t* context = modbus_new_tcp("127.0.0.1", port);
      modbus_set_slave(context, 1);
      // With a 5 s timeout, a slow reply is measured as latency and only counts as an error once
      // it takes longer than that.
      modbus_set_response_timeout(context, 5, 0);
      if (modbus_connect(context) != 0) {
        ++errors;
        modbus_free(context);
        return;
      }
      uint16_t registers[kRegisters];
      while (!go) std::this_thread::yield();
      while (!stop) {
        const auto start = Clock::now();
        // A failed read is counted and retried at once, with no pause and no latency sample.
        if (modbus_read_registers(context, 0, kRegisters, registers) != kRegisters) {
          ++errors;
          continue;
        }
        latencies[static_cast<size_t>(c)].push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      }
      modbus_close(context);
      modbus_free(context);
    });
  }
  // start is taken just before go is set, so connection setup falls outside the measured seconds;
  // the end time is taken after every join.
  const auto start = Clock::now();
  go = true;
  std::this_thread::sleep_for(std::chrono::seconds(s.seconds));
  stop = true;
  for (std::thread& client : clients) client.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (const auto& each : latencies) all.insert(all.end(), each.begin(), each.end());
  std::sort(all.begin(), all.end());
  Figures figures;
  figures.errors = errors;
  if (all.empty()) return figures;
  figures.requests_per_second = static_cast<double>(all.size()) / seconds;
  // Percentiles are read by index into the sorted pooled samples: with 1000 samples, p50 is
  // all[500] and p99 is all[990].
  figures.p50_us = all[all.size() / 2];
  figures.p99_us = all[all.size() * 99 / 100];
  return figures;
}

// errors is cast because the printf format for uint64_t differs between platforms.
void Print(const char* name, const Figures& f) {
  std::printf("  %-28s %9.0f requests/s   p50 %7.0f us   p99 %7.0f us   errors %llu\n", name, f.requests_per_second,
              f.p50_us, f.p99_us, static_cast<unsigned long long>(f.errors));
}

}  // namespace

// Exits with 2 on bad arguments, with 0 when mosquitto is not available (a skip), and with 1 when
// the simulator or the gateway does not come up.
int main(int argc, char** argv) {
  Settings s;
  if (!ParseArguments(argc, argv, s)) {
    std::fprintf(stderr, "usage: modbus_bench [--clients N] [--seconds S] [--changes C]\n");
    return 2;
  }
  std::string why;
  if (!tavro::testing::BrokerAvailable(&why)) {
    std::printf("modbus_bench skipped: mosquitto not installed: %s\n", why.c_str());
    return 0;
  }
  // mkdtemp fills in the XXXXXX in place, so the pattern must be a writable array. The folder
  // holds the simulator's link, the configuration and the gateway's log.
  char pattern[] = "/tmp/modbus-bench.XXXXXX";
  const std::string folder = mkdtemp(pattern);
  tavro::testing::Broker broker;
  tavro::sim::Options options;
  options.model = tavro::sim::Model::kPs32;
  options.link_path = folder + "/plc0";
  tavro::sim::Simulator plc(options);
  std::string error;
  if (!plc.Start(&error)) {
    std::fprintf(stderr, "modbus_bench: simulator: %s\n", error.c_str());
    return 1;
  }
  // MWi = i for every register, so a gateway that serves all its points returns 99 in register 99,
  // the value the readiness probe waits for.
  for (int i = 0; i < kRegisters; ++i) plc.SetOperand("MW" + std::to_string(i) + "=" + std::to_string(i), nullptr);
  const int gateway_port = FreePort();
  // Points the gateway at the test broker with the prefix "bench" and at one line, "press", on the
  // simulator's link, served as unit 1. The prefix and the line name make up the status topic read
  // after the timing loop.
  std::string config = "[broker]\nhost = \"127.0.0.1\"\nport = " + std::to_string(broker.port()) +
                       "\nprefix = \"bench\"\n\n[gateway]\nstatus_interval = 1\n\n[modbus]\nlisten = \"127.0.0.1:" +
                       std::to_string(gateway_port) +
                       "\"\nmax_connections = 64\n\n[[line]]\nname = \"press\"\nport = \"" + options.link_path +
                       "\"\nmodel = \"ps32\"\nmodbus_unit = 1\n";
  // One point per register: MWi, polled at the configured period and exposed as holding register
  // i.
  for (int i = 0; i < kRegisters; ++i) {
    config += "[[line.point]]\nname = \"p" + std::to_string(i) + "\"\noperand = \"MW" + std::to_string(i) +
              "\"\nperiod = " + std::to_string(kPeriodMs / 1000.0) + "\nmodbus_register = " + std::to_string(i) + "\n";
  }
  const std::string config_path = folder + "/gateway.toml";
  FILE* file = std::fopen(config_path.c_str(), "w");
  std::fputs(config.c_str(), file);
  std::fclose(file);
  // The gateway's output goes to gateway.log in the folder; the failure message below points to
  // that file.
  const pid_t gateway = tavro::testing::StartProcess({TAVRO_GATEWAY_PATH, config_path}, folder + "/gateway.log");

  // Ready when all 100 registers read.
  modbus_t* probe = modbus_new_tcp("127.0.0.1", gateway_port);
  modbus_set_slave(probe, 1);
  uint16_t registers[kRegisters];
  bool ready = false;
  // Up to 200 tries 100 ms apart, about 20 s in all. A failed try closes the probe so the next
  // modbus_connect starts afresh. A successful try leaves the probe connected, and it is reused
  // for the change timing.
  for (int i = 0; i < 200 && !ready; ++i) {
    std::this_thread::sleep_for(100ms);
    if (modbus_connect(probe) != 0) continue;
    ready = modbus_read_registers(probe, 0, kRegisters, registers) == kRegisters && registers[99] == 99;
    if (!ready) modbus_close(probe);
  }
  if (!ready) {
    std::fprintf(stderr, "modbus_bench: the gateway did not serve its registers (log: %s/gateway.log)\n",
                 folder.c_str());
    kill(gateway, SIGTERM);
    waitpid(gateway, nullptr, 0);
    return 1;
  }

  std::printf(
      "modbus_bench: %d clients (libmodbus, one thread each) reading %d holding registers for %d s each;\n"
      "  tavro-gateway serving a PS32 simulator's MW0..MW%d, and a plain libmodbus server\n",
      s.clients, kRegisters, s.seconds, kRegisters - 1);
  const Figures served = Load(gateway_port, s);
  Figures floor;
  {
    // Scoped, so the reference server's thread stops and its socket closes before the results are
    // printed. The reference server is created only after the gateway's run, so only one server is
    // under load at a time.
    ReferenceServer reference(FreePort());
    if (!reference.listening()) {
      std::fprintf(stderr, "modbus_bench: the reference server cannot listen\n");
    } else {
      floor = Load(reference.port(), s);
    }
  }
  Print("tavro-gateway", served);
  Print("libmodbus modbus_mapping_t", floor);
  // The ratio is skipped when the reference server produced no figures, which avoids a division by
  // zero.
  if (floor.requests_per_second > 0) {
    std::printf("  gateway / floor: %.2f of the requests per second\n",
                served.requests_per_second / floor.requests_per_second);
  }

  // From a change in the PLC to the new value over Modbus, changes at random
  // moments within the poll period.
  std::mt19937 random(1);
  std::vector<double> delays;
  // Each change first waits a random 0..100 ms, inclusive, so changes land at different points of
  // the gateway's polling period. Seed 1 makes the sequence of waits the same on every run.
  for (int k = 0; k < s.changes; ++k) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, kPeriodMs)(random)));
    // The values 1000 + k differ from each other and from the initial 0, so a read that matches
    // cannot be an older value.
    const auto value = static_cast<uint16_t>(1000 + k);
    plc.SetOperand("MW0=" + std::to_string(value), nullptr);
    const auto changed = Clock::now();
    // Polls register 0 for at most 10 s. A change that is never seen is recorded as about 10 s,
    // not dropped.
    while (Clock::now() - changed < 10s) {
      if (modbus_read_registers(probe, 0, 1, registers) == 1 && registers[0] == value) break;
      // Not busy: the reads must not take the machine from the line they wait for.
      std::this_thread::sleep_for(500us);
    }
    delays.push_back(std::chrono::duration<double, std::milli>(Clock::now() - changed).count());
  }
  std::sort(delays.begin(), delays.end());
  // The line's last round time, from its retained status.
  const tavro::testing::CommandResult status =
      tavro::testing::RunCommand({"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(broker.port()), "-t",
                                  "bench/press/status", "-C", "1", "-W", "10"});
  // The number starts right after the 11 characters of "round_ms":, and atof stops at the first
  // character that cannot be part of a number. When the key is absent, -1 is printed.
  const size_t round_at = status.output.find("\"round_ms\":");
  const double round_ms = round_at == std::string::npos ? -1 : std::atof(status.output.c_str() + round_at + 11);
  // Percentiles are indices into the sorted delays: with 20 changes, p50 is delays[10], p90 is
  // delays[18] and the maximum is delays[19].
  std::printf(
      "  change in the PLC -> readable over Modbus (period %d ms, a round %.1f ms, %d changes): p50 %.1f ms, p90 %.1f "
      "ms, max %.1f ms\n",
      kPeriodMs, round_ms, s.changes, delays[delays.size() / 2], delays[delays.size() * 9 / 10], delays.back());
  modbus_close(probe);
  modbus_free(probe);
  // The gateway gets SIGTERM and is reaped before the folder, which holds its log, is removed.
  kill(gateway, SIGTERM);
  waitpid(gateway, nullptr, 0);
  std::filesystem::remove_all(folder);
  return 0;
}
