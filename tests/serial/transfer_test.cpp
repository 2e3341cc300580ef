// Writing, reading, time-outs, hang-ups and purging on real pseudo-terminals.
// Time bounds are generous: they tell "returned on arrival" from "waited for
// the time-out" and "one time-out" from "two", nothing finer.
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <numeric>

#include "pty_line.h"
#include "read_log.h"

namespace tavro::test {
namespace {

using namespace tavro::serial;

struct ReadRow {
  const char* name;
  std::vector<Chunk> chunks;  // what the other side sends, and when
  int32_t timeout;            // 10 ms units; 0 = no limit
  int32_t count;
  int32_t status;
  int32_t received;
  int min_ms, max_ms;
};

// Each read call has the full time-out, so bytes that keep coming at least
// once per time-out are all collected; one call that receives nothing fails.
const ReadRow kReadRows[] = {
    {"at once", {{0, 8}}, 100, 8, kOk, 8, 0, 500},
    {"returns on arrival, not at the time-out", {{100, 8}}, 300, 8, kOk, 8, 90, 2000},
    {"in pieces", {{0, 1}, {20, 2}, {40, 1}, {60, 4}}, 100, 8, kOk, 8, 50, 900},
    {"nothing arrives", {}, 20, 8, kIoFailed, 0, 190, 1500},
    {"first byte after the time-out", {{400, 8}}, 10, 8, kIoFailed, 0, 90, 390},
    {"second part within the next call", {{0, 3}, {300, 5}}, 20, 8, kOk, 8, 290, 1500},
    {"second part misses the next call", {{0, 3}, {700, 5}}, 20, 8, kIoFailed, 3, 390, 690},
    {"no limit", {{400, 8}}, 0, 8, kOk, 8, 390, 3000},
    {"longest telegram", {{0, 69}}, 100, 69, kOk, 69, 0, 500},
    {"nothing asked", {}, 100, 0, kOk, 0, 0, 100},
};

TEST(ReadBytes, TimeOutRules) {
  for (const ReadRow& row : kReadRows) {
    SCOPED_TRACE(row.name);
    PtyLine line;
    ASSERT_EQ(line.open_status, kOk);
    SetReadTimeout(line.port, row.timeout);
    uint8_t buffer[100] = {};
    int32_t received = -1;
    const auto start = Clock::now();
    int32_t status = -1;
    int64_t elapsed = 0;
    {
      ScheduledWriter writer(line.master(), start, row.chunks);
      status = ReadBytes(line.port, buffer, row.count, received);
      elapsed = MsSince(start);
    }
    EXPECT_EQ(status, row.status);
    EXPECT_EQ(received, row.received);
    EXPECT_GE(elapsed, row.min_ms);
    EXPECT_LE(elapsed, row.max_ms);
    for (int i = 0; i < received; ++i) EXPECT_EQ(buffer[i], i + 1) << "byte " << i;
  }
}

TEST(ReadBytes, PartialArrivalTakesTwoReadsAndKeepsWhatCame) {
  {
    PtyLine line;
    SetReadTimeout(line.port, 100);
    ReadLog reads(line.fd());
    uint8_t buffer[8] = {};
    int32_t received = 0;
    ScheduledWriter writer(line.master(), Clock::now(), {{0, 3}, {50, 5}});
    EXPECT_EQ(ReadBytes(line.port, buffer, 8, received), kOk);
    EXPECT_EQ(received, 8);
    EXPECT_EQ(reads.results(), (std::vector<ssize_t>{3, 5}));
  }
  {
    PtyLine line;
    SetReadTimeout(line.port, 10);
    uint8_t buffer[8] = {};
    int32_t received = 0;
    ScheduledWriter writer(line.master(), Clock::now(), {{0, 3}});
    EXPECT_EQ(ReadBytes(line.port, buffer, 8, received), kIoFailed);
    EXPECT_EQ(received, 3);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 3), (std::vector<uint8_t>{1, 2, 3}));
  }
}

TEST(ReadBytes, LeavesBytesBeyondTheCountForTheNextRead) {
  PtyLine line;
  SetReadTimeout(line.port, 50);
  ScheduledWriter writer(line.master(), Clock::now(), {{0, 10}});
  uint8_t buffer[10] = {};
  int32_t received = 0;
  ASSERT_EQ(ReadBytes(line.port, buffer, 8, received), kOk);
  ASSERT_EQ(ReadBytes(line.port, buffer + 8, 2, received), kOk);
  EXPECT_EQ(received, 2);
  EXPECT_EQ(buffer[9], 10);
}

TEST(ReadBytes, RefusesCountsItCannotRead) {
  PtyLine line;
  uint8_t buffer[1];
  int32_t received = -1;
  EXPECT_EQ(ReadBytes(line.port, buffer, 65536, received), kIoFailed);
  EXPECT_EQ(received, 0);
  EXPECT_EQ(ReadBytes(line.port, buffer, -1, received), kIoFailed);
  KovPort none = kNoPort;
  EXPECT_EQ(ReadBytes(none, buffer, 1, received), kIoFailed);
}

// A hang-up ends the wait at once, not at the time-out (here: none at all).
TEST(ReadBytes, HangUpFailsAtOnce) {
  for (int before_hangup : {0, 3}) {
    SCOPED_TRACE(before_hangup);
    PtyLine line;
    SetReadTimeout(line.port, 0);
    const int master = line.master();
    std::thread peer([&] {
      if (before_hangup > 0) {
        const uint8_t bytes[3] = {1, 2, 3};
        ASSERT_EQ(::write(master, bytes, 3), 3);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      line.pty.CloseMaster();
    });
    uint8_t buffer[8] = {};
    int32_t received = -1;
    const auto start = Clock::now();
    EXPECT_EQ(ReadBytes(line.port, buffer, 8, received), kIoFailed);
    EXPECT_LE(MsSince(start), 2000);
    EXPECT_EQ(received, before_hangup);
    peer.join();
  }
}

TEST(WriteBytes, SendsEveryByteUnchanged) {
  PtyLine line;
  uint8_t all[256];
  std::iota(all, all + 256, 0);
  int32_t written = -1;
  ASSERT_EQ(WriteBytes(line.port, all, 256, written), kOk);
  EXPECT_EQ(written, 256);
  uint8_t seen[256] = {};
  size_t total = 0;
  while (total < sizeof seen) {
    pollfd entry{line.master(), POLLIN, 0};
    ASSERT_EQ(poll(&entry, 1, 2000), 1);
    const ssize_t n = ::read(line.master(), seen + total, sizeof seen - total);
    ASSERT_GT(n, 0);
    total += static_cast<size_t>(n);
  }
  EXPECT_EQ(std::vector<uint8_t>(seen, seen + 256), std::vector<uint8_t>(all, all + 256));
}

TEST(ReadBytes, ReceivesEveryByteUnchanged) {
  PtyLine line;
  uint8_t all[256];
  std::iota(all, all + 256, 0);
  ASSERT_EQ(::write(line.master(), all, 256), 256);
  uint8_t seen[256] = {};
  int32_t received = 0;
  ASSERT_EQ(ReadBytes(line.port, seen, 256, received), kOk);
  EXPECT_EQ(std::vector<uint8_t>(seen, seen + 256), std::vector<uint8_t>(all, all + 256));
}

TEST(WriteBytes, FailsAfterHangUpAndOnNoPort) {
  PtyLine line;
  line.pty.CloseMaster();
  const uint8_t bytes[8] = {};
  int32_t written = -1;
  EXPECT_EQ(WriteBytes(line.port, bytes, 8, written), kIoFailed);
  EXPECT_EQ(written, -1) << "not written after a failed write";
  KovPort none = kNoPort;
  EXPECT_EQ(WriteBytes(none, bytes, 8, written), kIoFailed);
}

// The other side stops taking bytes (nobody reads the master) and then goes
// away: the write ends with the count the line took, not in a hang.
TEST(WriteBytes, LineThatStopsTakingBytesGivesAShortWrite) {
  PtyLine line;
  std::vector<uint8_t> bytes(1 << 20, 0x55);
  std::thread cut([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    line.pty.CloseMaster();
  });
  int32_t written = -1;
  EXPECT_EQ(WriteBytes(line.port, bytes.data(), static_cast<int32_t>(bytes.size()), written), kShortWrite);
  EXPECT_GT(written, 0);
  EXPECT_LT(written, static_cast<int32_t>(bytes.size()));
  cut.join();
}

// Waits until the port's input queue holds `count` bytes.
void AwaitWaiting(int fd, int count) {
  const auto start = Clock::now();
  int waiting = 0;
  while (MsSince(start) < 2000) {
    ASSERT_EQ(ioctl(fd, TIOCINQ, &waiting), 0);
    if (waiting == count) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  FAIL() << waiting << " bytes waiting, not " << count;
}

TEST(PurgeInput, DrainsIn512ByteReadsThenRestoresTheTimeOut) {
  PtyLine line;
  SetReadTimeout(line.port, 30);
  std::vector<uint8_t> junk(1100, 0x55);
  ASSERT_EQ(::write(line.master(), junk.data(), junk.size()), 1100);
  AwaitWaiting(line.fd(), 1100);
  ReadLog reads(line.fd());
  PurgeInput(line.port);
  EXPECT_EQ(reads.results(), (std::vector<ssize_t>{512, 512, 76}));
  EXPECT_EQ(line.port.timeout_ms, 300);
  AwaitWaiting(line.fd(), 0);
}

TEST(PurgeInput, EmptyQueueMakesNoReadAndKeepsTheTimeOut) {
  PtyLine line;
  SetReadTimeout(line.port, 30);
  ReadLog reads(line.fd());
  PurgeInput(line.port);
  EXPECT_TRUE(reads.results().empty());
  EXPECT_EQ(line.port.timeout_ms, 300);
}

struct RestoreRow {
  int32_t before_ms;
  int32_t after_ms;
};

TEST(PurgeInput, RestoresTheTimeOutRoundedDownToTensOfMilliseconds) {
  const RestoreRow rows[] = {
      {1005, 1000},
      {0, 50},  // no earlier limit to come back to: the drain's 50 ms stay
      {7, 50},  // below 10 ms reads as 0 as well
  };
  for (const RestoreRow& row : rows) {
    SCOPED_TRACE(row.before_ms);
    PtyLine line;
    line.port.timeout_ms = row.before_ms;
    const uint8_t byte = 1;
    ASSERT_EQ(::write(line.master(), &byte, 1), 1);
    AwaitWaiting(line.fd(), 1);
    PurgeInput(line.port);
    EXPECT_EQ(line.port.timeout_ms, row.after_ms);
  }
}

// A reply still on its way when the purge starts is drained too, as long as
// it keeps coming within the drain's 50 ms.
TEST(PurgeInput, TakesBytesThatArriveDuringTheDrain) {
  PtyLine line;
  SetReadTimeout(line.port, 100);
  const uint8_t first = 1;
  ASSERT_EQ(::write(line.master(), &first, 1), 1);
  AwaitWaiting(line.fd(), 1);
  {
    ScheduledWriter writer(line.master(), Clock::now(), {{20, 5}});
    PurgeInput(line.port);
  }
  int waiting = -1;
  ASSERT_EQ(ioctl(line.fd(), TIOCINQ, &waiting), 0);
  EXPECT_EQ(waiting, 0);
}

}  // namespace
}  // namespace tavro::test
