// The cost of the driver's data commands on a pseudo-terminal with the
// simulator answering at once, against a minimal write/poll/read loop doing
// the same exchanges on the same line. Also counts the system calls and heap
// allocations made inside KovMain. A smoke run prints figures; it sets no
// thresholds.
//
//   protocol_bench [samples per exchange, default 2000]
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <tavro/kov.h>

#include "host/host_log.h"
#include <tavro/host.hpp>
#include "sim/simulator.h"

#include "call_counter.h"

namespace {

using Clock = std::chrono::steady_clock;

// Measures the driver module's single-word read, 64-byte block read and single-word write through
// KovMain, against RawLine sending prepared telegrams to the same simulated PLC. Both run over one
// pseudo-terminal. main also counts the system calls and heap allocations made in each driver
// call. In each round the driver uses the line for its samples, then closes the port so RawLine
// can open the same path for its own samples; the next round has the driver reopen the port.
// Summarise reduces each kind's microsecond samples to a median and a 99th percentile.
struct Stats {
  double median_us = 0, p99_us = 0;
};

// The samples are taken by value, so sorting leaves the caller's vector unchanged. The index is q
// times (size - 1), rounded down: for 2000 samples the median is element 999 and p99 is element
// 1979. An empty vector gives zeros.
Stats Summarise(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  if (samples.empty()) return {};
  const auto at = [&](double q) { return samples[static_cast<size_t>(q * static_cast<double>(samples.size() - 1))]; };
  return {at(0.5), at(0.99)};
}

// XOR of every byte from index 1 onward; frame[0] is not included. main uses it to fill the last
// byte of each prepared telegram from the bytes before it.
uint8_t Check(const uint8_t* frame, size_t n) {
  uint8_t check = 0;
  for (size_t i = 1; i < n; ++i) check ^= frame[i];
  return check;
}

// The smallest loop that does one exchange: write the telegram, then poll and
// read until the reply is complete.
class RawLine {
 public:
  // Opens the line non-blocking and without making it the controlling terminal, then sets raw mode
  // so bytes pass unchanged. Exchange waits with poll instead of relying on blocking reads.
  bool Open(const char* path) {
    fd_ = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) return false;
    termios tio{};
    tcgetattr(fd_, &tio);
    cfmakeraw(&tio);
    tcsetattr(fd_, TCSANOW, &tio);
    return true;
  }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  // Writes the whole telegram in one call and fails on a short write. It then collects exactly
  // expected bytes, waiting up to 1 s for each chunk; a timeout, an error or end of file fails the
  // exchange. A read never asks for more than is still missing.
  bool Exchange(const uint8_t* out, size_t n, uint8_t* in, size_t expected) {
    if (write(fd_, out, n) != static_cast<ssize_t>(n)) return false;
    size_t got = 0;
    while (got < expected) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 1000) <= 0) return false;
      const ssize_t r = read(fd_, in + got, expected - got);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }

 private:
  int fd_ = -1;
};

// Holds the loaded module and the driver's instance memory. main zeroes block before cold start,
// and every request passes it as the instance, so the driver's state persists there from call to
// call.
struct Bench {
  tavro::host::Module module;
  alignas(16) unsigned char block[KOV_INSTANCE_SIZE];
  DriverInstance* instance() { return reinterpret_cast<DriverInstance*>(block); }

  int32_t Kov(int32_t command, void* params) {
    KovRequest request{instance(), command, 1, 0, params};
    return module.Call(request);
  }
};

}  // namespace

// Exits with 1 if setup fails or any exchange failed, so a timing run also checks that every
// exchange succeeded.
int main(int argc, char** argv) {
  // A count given on the command line is raised to at least 10. It is then rounded up to whole
  // rounds of 50.
  const int samples = argc > 1 ? std::max(10, std::atoi(argv[1])) : 2000;
  tavro::host::ConfigureLog({.stream = nullptr});

  // A private working directory: no initialisation file, so the PLC is a PS32.
  char dir[] = "/tmp/tavro-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  std::filesystem::current_path(dir);

  tavro::sim::Options options;
  options.model = tavro::sim::Model::kPs32;
  tavro::sim::Simulator plc(options);
  std::string error;
  if (!plc.Start(&error)) {
    std::fprintf(stderr, "simulator: %s\n", error.c_str());
    return 1;
  }
  plc.SetOperand("MW10=0x1234", nullptr);

  Bench bench;
  std::memset(bench.block, 0, sizeof bench.block);
  bench.module = tavro::host::Module::Load(TAVRO_MODULE_PATH, &error);
  if (!bench.module.loaded()) {
    std::fprintf(stderr, "module: %s\n", error.c_str());
    return 1;
  }
  ColdStartParams start{};
  // Port names are relative to /dev.
  const std::string path = plc.port_path();
  // Adding 5 skips the five characters of "/dev/", as the comment above requires; snprintf cuts
  // the name to the field's size and always terminates it.
  std::snprintf(start.port_name, sizeof start.port_name, "%s", path.c_str() + 5);
  start.use_port = 1;
  start.timeout = 100;
  start.settings = LineSettings{9600, 8, 2, 0};
  if (bench.Kov(KOV_COLD_START, &start) != 0) {
    std::fprintf(stderr, "ColdStart failed\n");
    return 1;
  }

  // 72 bytes, the same size as the raw loop's input buffer, which receives the 69-byte block
  // reply.
  uint8_t value[72] = {};
  IoRequest word{"MW10", 0, {0, 0x574D, 0x180A, -1, 16}, 0, 1, 0, value};
  IoRequest block64{"MB0.8", 0, {0, 0x4D, 0x3000, -1, 8}, 0, 64, 0, value};
  IoRequest write_word{"MW10", 0, {0, 0x574D, 0x180A, -1, 16}, 0, 1, 0, value};

  // The same exchanges, prepared once for the raw loop.
  uint8_t read_word[8] = {0x0C, 0x02, 0x82, 0x30, 0x14, 0x30, 0x15, 0};
  // Each telegram is built once, outside the timing, and its last byte is filled by Check. The raw
  // write takes two exchanges, a request and then a data telegram, and each is answered by a
  // single byte.
  read_word[7] = Check(read_word, 7);
  uint8_t read_block[8] = {0x0C, 0x02, 0x82, 0x30, 0x00, 0x30, 0x3F, 0};
  read_block[7] = Check(read_block, 7);
  uint8_t write_request[8] = {0x0C, 0x02, 0x83, 0x30, 0x14, 0x30, 0x15, 0};
  write_request[7] = Check(write_request, 7);
  uint8_t write_data[7] = {0x0C, 0x02, 0x14, 0x02, 0x12, 0x34, 0};
  write_data[6] = Check(write_data, 6);

  enum { kReadWord, kReadBlock, kWriteWord, kKinds };
  const char* names[kKinds] = {"single-word read", "64-byte block read", "single-word write"};
  // Per kind: the driver's and the raw loop's samples in microseconds, and the driver's summed
  // call counts.
  std::vector<double> driver[kKinds], raw[kKinds];
  long failures = 0;
  CallCounts per_kind[kKinds] = {};

  // Driver and raw loop take turns in short rounds, so that changes in the
  // machine's load fall on both alike.
  const int per_round = 50;
  // Rounds up: 2010 samples give 41 rounds of 50, so each kind gets at least the requested count.
  const int rounds = (samples + per_round - 1) / per_round;
  RawLine line;
  for (int round = 0; round < rounds; ++round) {
    // The previous round ended with KOV_CLOSE_COM, so from the second round on the driver reopens
    // the port first; the first round uses the port that cold start opened.
    if (round > 0 && bench.Kov(KOV_RE_OPEN_COM, nullptr) != 0) {
      std::fprintf(stderr, "ReOpenCom failed\n");
      return 1;
    }
    for (int kind = 0; kind < kKinds; ++kind) {
      IoRequest* io = kind == kReadWord ? &word : kind == kReadBlock ? &block64 : &write_word;
      const int32_t command = kind == kWriteWord   ? KOV_SINGLE_WRITE
                              : kind == kReadBlock ? KOV_BLOCK_READ
                                                   : KOV_SINGLE_READ;
      // In round 0, 50 extra calls per kind run as warm-up. Their times and call counts are
      // discarded, but their failures still count.
      for (int i = 0; i < per_round + (round == 0 ? 50 : 0); ++i) {
        // All three requests share value, so the bytes to write are set again before every write
        // call.
        if (kind == kWriteWord) {
          value[2] = 0x34;
          value[3] = 0x12;
        }
        // Counting is on only around the KovMain call; the difference between the totals read
        // before and after is that call's share.
        const CallCounts before = CountedCalls();
        CountCalls(1);
        const auto t0 = Clock::now();
        const int32_t result = bench.Kov(command, io);
        const auto t1 = Clock::now();
        CountCalls(0);
        const CallCounts counts = CountedCalls();
        if (result != 0) ++failures;
        if (round == 0 && i < 50) continue;  // warm-up
        driver[kind].push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        per_kind[kind].write += counts.write - before.write;
        per_kind[kind].read += counts.read - before.read;
        per_kind[kind].poll += counts.poll - before.poll;
        per_kind[kind].ioctl += counts.ioctl - before.ioctl;
        per_kind[kind].other += counts.other - before.other;
        per_kind[kind].allocations += counts.allocations - before.allocations;
      }
    }
    // Closing the driver's port before RawLine opens the same path gives the line one owner at a
    // time; a failure here ends the run.
    if (bench.Kov(KOV_CLOSE_COM, nullptr) != 0 || !line.Open(path.c_str())) {
      std::fprintf(stderr, "cannot hand the line to the raw loop\n");
      return 1;
    }
    uint8_t in[72];
    for (int kind = 0; kind < kKinds; ++kind) {
      for (int i = 0; i < per_round + (round == 0 ? 50 : 0); ++i) {
        const auto t0 = Clock::now();
        bool ok;
        if (kind == kReadWord) {
          ok = line.Exchange(read_word, 8, in, 7);
        } else if (kind == kReadBlock) {
          ok = line.Exchange(read_block, 8, in, 69);
        } else {
          // && stops at the first failed step, and each acknowledgement must be the single byte
          // 0x06.
          ok = line.Exchange(write_request, 8, in, 1) && in[0] == 0x06 && line.Exchange(write_data, 7, in, 1) &&
               in[0] == 0x06;
        }
        const auto t1 = Clock::now();
        if (!ok) ++failures;
        if (round == 0 && i < 50) continue;
        raw[kind].push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      }
    }
    line.Close();
  }

  std::printf("tavro protocol benchmark: PS32 simulator on a pseudo-terminal, answering at once\n");
  // driver[0].size() stands for every kind, because each kind records the same number of samples
  // per round whether its calls succeed or not.
  std::printf("%d samples per exchange, %ld failed exchanges\n\n", static_cast<int>(driver[0].size()), failures);
  std::printf("%-20s %12s %10s %12s %10s %8s %8s\n", "exchange", "driver med", "p99", "raw med", "p99", "ratio",
              "p99 rat.");
  for (int kind = 0; kind < kKinds; ++kind) {
    const Stats d = Summarise(driver[kind]);
    const Stats r = Summarise(raw[kind]);
    std::printf("%-20s %9.1f us %7.1f us %9.1f us %7.1f us %8.3f %8.3f\n", names[kind], d.median_us, d.p99_us,
                r.median_us, r.p99_us, d.median_us / r.median_us, d.p99_us / r.p99_us);
  }
#if defined(TAVRO_BENCH_COUNT_CALLS)
  // The counts are divided by the number of timed calls to give per-call means; heap allocations
  // are printed as a total.
  std::printf("\nper KovMain call (mean)   write   poll   read  ioctl  other  total  heap allocations\n");
  for (int kind = 0; kind < kKinds; ++kind) {
    const auto n = static_cast<double>(driver[kind].size());
    const CallCounts& c = per_kind[kind];
    const long total = c.write + c.poll + c.read + c.ioctl + c.other;
    std::printf("%-24s %6.2f %6.2f %6.2f %6.2f %6.2f %6.2f  %ld\n", names[kind], static_cast<double>(c.write) / n,
                static_cast<double>(c.poll) / n, static_cast<double>(c.read) / n, static_cast<double>(c.ioctl) / n,
                static_cast<double>(c.other) / n, static_cast<double>(total) / n, c.allocations);
  }
#else
  std::printf("\n(system calls and allocations are not counted in a sanitizer build)\n");
#endif

  plc.Stop();
  // Moves out of the directory before removing it.
  std::filesystem::current_path("/");
  std::filesystem::remove_all(dir);
  return failures == 0 ? 0 : 1;
}
