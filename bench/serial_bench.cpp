// serial_bench: what the serial layer costs on top of the system calls.
//
// One pseudo-terminal, a peer thread on its master side that answers every
// 8 bytes with 6 at once, and two ways of making that exchange on the slave:
// the layer's WriteBytes(8) + ReadBytes(6), and a bare write + poll + read
// loop. Both run interleaved in rounds so that machine noise falls on both.
//
//   serial_bench [exchanges per way, default 20000]
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "serial/serial.h"
#include "line/pty.h"

namespace {

using namespace tavro;

// Times one exchange of an 8-byte request and a 6-byte reply over a pseudo-terminal in two ways.
// One goes through the serial layer's WriteBytes and ReadBytes on an open KovPort. The other is
// RawExchange's write, poll and read on the same descriptor, obtained with HandleNumber. The Peer
// thread on the master side answers each complete request with a fixed reply. main warms both ways
// up, then alternates blocks of kRound exchanges, and Summarise reports a median and a 99th
// percentile.
constexpr int kRequest = 8;
constexpr int kReply = 6;
constexpr int kRound = 500;

// A monotonic clock, so the measured differences are not affected by changes to the wall clock.
int64_t NowNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Answers each request as soon as its last byte is in.
void Peer(int master, const std::atomic<bool>& stop) {
  // have carries a partly received request from one read to the next, because the 8 bytes may
  // arrive in pieces; the reply goes out only when all 8 are in. A failed read or a short write
  // ends the thread. The 50 ms poll timeout limits how long it takes to notice stop.
  uint8_t request[kRequest];
  const uint8_t reply[kReply] = {0x0C, 0x02, 0x14, 0x01, 0x55, 0x42};
  int have = 0;
  while (!stop.load(std::memory_order_relaxed)) {
    pollfd entry{master, POLLIN, 0};
    if (poll(&entry, 1, 50) <= 0) continue;
    const ssize_t n = read(master, request + have, static_cast<size_t>(kRequest - have));
    if (n <= 0) return;
    have += static_cast<int>(n);
    if (have < kRequest) continue;
    have = 0;
    if (write(master, reply, kReply) != kReply) return;
  }
}

// Succeeds only if both the write and the read return kOk.
bool LayerExchange(KovPort& port, const uint8_t* request, uint8_t* reply) {
  int32_t written = 0;
  int32_t received = 0;
  return serial::WriteBytes(port, request, kRequest, written) == serial::kOk &&
         serial::ReadBytes(port, reply, kReply, received) == serial::kOk;
}

// Collects the 6-byte reply over as many reads as it takes, waiting up to 1 s for each.
bool RawExchange(int fd, const uint8_t* request, uint8_t* reply) {
  if (write(fd, request, kRequest) != kRequest) return false;
  int have = 0;
  while (have < kReply) {
    pollfd entry{fd, POLLIN, 0};
    if (poll(&entry, 1, 1000) <= 0) return false;
    const ssize_t n = read(fd, reply + have, static_cast<size_t>(kReply - have));
    if (n <= 0) return false;
    have += static_cast<int>(n);
  }
  return true;
}

struct Figures {
  double median_us;
  double p99_us;
};

// The index is q times (n - 1), rounded down: with 20000 samples the median is element 9999 and
// p99 is element 19799. Results are in microseconds.
Figures Summarise(std::vector<int64_t> ns) {
  std::sort(ns.begin(), ns.end());
  const auto at = [&](double q) {
    return static_cast<double>(ns[static_cast<size_t>(q * static_cast<double>(ns.size() - 1))]) / 1000.0;
  };
  return {at(0.5), at(0.99)};
}

}  // namespace

int main(int argc, char** argv) {
  // A count given on the command line is raised to at least one round of 500. Only whole rounds
  // run, so 1200 becomes 1500 exchanges per way.
  const int exchanges = argc > 1 ? std::max(kRound, std::atoi(argv[1])) : 20000;
  std::string error;
  line::PtyPair pty = line::PtyPair::Open(&error);
  if (!pty.is_open()) {
    std::fprintf(stderr, "serial_bench: %s\n", error.c_str());
    return 1;
  }
  KovPort port = serial::kNoPort;
  if (serial::OpenPort(pty.slave_path().c_str(), LineSettings{9600, 8, 2, 0}, 0x0303, port) != serial::kOk) {
    std::fprintf(stderr, "serial_bench: cannot open %s\n", pty.slave_path().c_str());
    return 1;
  }
  serial::SetReadTimeout(port, 100);
  const int fd = static_cast<int>(serial::HandleNumber(port));
  std::atomic<bool> stop{false};
  std::thread peer(Peer, pty.master(), std::cref(stop));

  // Both ways send the same request; Peer looks only at its length, never at its content.
  const uint8_t request[kRequest] = {0x0C, 0x02, 0x82, 0x30, 0x18, 0x30, 0x18, 0x80};
  uint8_t reply[kReply];
  std::vector<int64_t> layer;
  std::vector<int64_t> raw;
  layer.reserve(static_cast<size_t>(exchanges));
  raw.reserve(static_cast<size_t>(exchanges));
  bool ok = true;
  // One untimed round of both ways first.
  for (int i = 0; i < kRound && ok; ++i) ok = LayerExchange(port, request, reply) && RawExchange(fd, request, reply);
  // Each round runs a block of layer exchanges, then a block of raw ones. The first failure stops
  // both loops, and main reports it instead of figures.
  for (int done = 0; done < exchanges && ok; done += kRound) {
    for (int i = 0; i < kRound && ok; ++i) {
      const int64_t start = NowNs();
      ok = LayerExchange(port, request, reply);
      layer.push_back(NowNs() - start);
    }
    for (int i = 0; i < kRound && ok; ++i) {
      const int64_t start = NowNs();
      ok = RawExchange(fd, request, reply);
      raw.push_back(NowNs() - start);
    }
  }
  // The peer is stopped and joined before the port is closed.
  stop = true;
  peer.join();
  serial::ClosePort(port);
  if (!ok) {
    std::fprintf(stderr, "serial_bench: an exchange failed\n");
    return 1;
  }

  const Figures a = Summarise(layer);
  const Figures b = Summarise(raw);
  std::printf("exchange WriteBytes(8) + ReadBytes(6) on a pseudo-terminal, %zu each\n", layer.size());
  std::printf("  serial layer       median %8.1f us   p99 %8.1f us\n", a.median_us, a.p99_us);
  std::printf("  write+poll+read    median %8.1f us   p99 %8.1f us\n", b.median_us, b.p99_us);
  std::printf("  ratio              median %8.3f      p99 %8.3f     (goal: <= 1.1)\n", a.median_us / b.median_us,
              a.p99_us / b.p99_us);
  return 0;
}
