// The capture writer: the pcap layout byte for byte, long noise split into
// records, standard output, and what a user is told when writing fails.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "capture/capture_file.h"
#include "testsupport/tool_run.h"

namespace tavro::test {
namespace {

using Bytes = std::vector<uint8_t>;
using capture::CaptureFile;
using capture::Direction;
using capture::Framing;

Bytes ReadAll(const std::string& path) {
  Bytes bytes;
  std::FILE* in = std::fopen(path.c_str(), "rb");
  if (in == nullptr) return bytes;
  uint8_t buffer[4096];
  for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, in)) > 0;)
    bytes.insert(bytes.end(), buffer, buffer + got);
  std::fclose(in);
  return bytes;
}

uint32_t Le32(const Bytes& bytes, size_t at) {
  return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
}

// Standard output of this process pointed elsewhere for the length of a test.
class StdoutTo {
 public:
  explicit StdoutTo(int fd) : saved_(dup(STDOUT_FILENO)) {
    std::fflush(stdout);
    dup2(fd, STDOUT_FILENO);
  }
  ~StdoutTo() {
    std::fflush(stdout);
    std::clearerr(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
  }

 private:
  int saved_;
};

TEST(CaptureFileTest, FileHeaderAndRecordsByteForByte) {
  TempFolder folder;
  const std::string path = folder.path() + "/line.pcap";
  std::string error;
  {
    auto file = CaptureFile::Create(path, error);
    ASSERT_TRUE(file) << error;
    // 2023-11-14 22:13:20.000123 UTC
    EXPECT_TRUE(file->Append(
        {1700000000000123, Direction::kToPlc, Framing::kTelegram, {0x0C, 0x02, 0x82, 0x30, 0x14, 0x30, 0x15, 0x81}}));
    EXPECT_TRUE(file->Append({1700000001999999, Direction::kFromPlc, Framing::kNoTelegram, {0xFF, 0xEE}}));
  }
  const Bytes expected = {
      0xD4, 0xC3, 0xB2, 0xA1, 0x02, 0x00, 0x04, 0x00,  // magic (microseconds), version 2.4
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // UTC, no accuracy given
      0xFF, 0xFF, 0x00, 0x00, 0x98, 0x00, 0x00, 0x00,  // snap length 65535, LINKTYPE_USER5
      0x00, 0xF1, 0x53, 0x65, 0x7B, 0x00, 0x00, 0x00,  // 1700000000 s, 123 us
      0x0C, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00,  // 12 bytes
      0x01, 0x00, 0x00, 0x00,                          // version 1, host to PLC, a telegram
      0x0C, 0x02, 0x82, 0x30, 0x14, 0x30, 0x15, 0x81, 0x01, 0xF1, 0x53, 0x65,
      0x3F, 0x42, 0x0F, 0x00,                                                  // 1700000001 s, 999999 us
      0x06, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x01, 0x01, 0x01, 0x00,  // PLC to host, no telegram
      0xFF, 0xEE};
  EXPECT_EQ(ReadAll(path), expected);
}

TEST(CaptureFileTest, NoiseLongerThanARecordIsSplitInOrder) {
  TempFolder folder;
  const std::string path = folder.path() + "/noise.pcap";
  Bytes noise(2 * capture::kSnapLength + 10);
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<uint8_t>(i * 7);
  std::string error;
  {
    auto file = CaptureFile::Create(path, error);
    ASSERT_TRUE(file) << error;
    ASSERT_TRUE(file->Append({5000000, Direction::kFromPlc, Framing::kNoTelegram, noise}));
  }
  const Bytes bytes = ReadAll(path);
  Bytes joined;
  size_t records = 0;
  for (size_t at = 24; at < bytes.size(); ++records) {
    const uint32_t length = Le32(bytes, at + 8);
    ASSERT_LE(length, capture::kSnapLength);
    EXPECT_EQ(Le32(bytes, at + 12), length);
    EXPECT_EQ(Le32(bytes, at), 5u);
    EXPECT_EQ(bytes[at + 16 + 1], 1) << "direction";
    EXPECT_EQ(bytes[at + 16 + 2], capture::kNoTelegramFlag);
    joined.insert(joined.end(), bytes.begin() + static_cast<long>(at + 16 + capture::kHeaderSize),
                  bytes.begin() + static_cast<long>(at + 16 + length));
    at += 16 + length;
  }
  EXPECT_EQ(records, 3u);
  EXPECT_EQ(joined, noise);
}

TEST(CaptureFileTest, AFileThatCannotBeCreatedIsNamed) {
  std::string error;
  EXPECT_FALSE(CaptureFile::Create("/nonexistent-folder/line.pcap", error));
  EXPECT_EQ(error, "cannot create /nonexistent-folder/line.pcap: No such file or directory");
  EXPECT_FALSE(std::filesystem::exists("/nonexistent-folder"));
  EXPECT_FALSE(CaptureFile::Create("/dev/full", error));
  EXPECT_EQ(error, "cannot write to /dev/full: No space left on device");
}

TEST(CaptureFileTest, StandardOutputCarriesTheCaptureButNotToATerminal) {
  int line[2];
  ASSERT_EQ(pipe(line), 0);
  {
    StdoutTo redirect(line[1]);
    std::string error;
    auto file = CaptureFile::Create("-", error);
    ASSERT_TRUE(file) << error;
    EXPECT_EQ(file->path(), "standard output");
    EXPECT_TRUE(file->Append({1000000, Direction::kFromPlc, Framing::kTelegram, {0x06}}));
  }
  close(line[1]);
  uint8_t bytes[64];
  const ssize_t got = read(line[0], bytes, sizeof bytes);
  close(line[0]);
  ASSERT_EQ(got, 24 + 16 + 5);
  EXPECT_EQ(Le32(Bytes(bytes, bytes + 4), 0), 0xA1B2C3D4u);
  EXPECT_EQ(bytes[24 + 16 + 4], 0x06);

  const int terminal = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  ASSERT_EQ(grantpt(terminal), 0);
  ASSERT_EQ(unlockpt(terminal), 0);
  const int slave = open(ptsname(terminal), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  {
    StdoutTo redirect(slave);
    std::string error;
    EXPECT_FALSE(CaptureFile::Create("-", error));
    EXPECT_EQ(error, "standard output is a terminal: pipe it into a reader (e.g. | wireshark -k -i -) or name a file");
  }
  close(slave);
  close(terminal);
}

// A reader that goes away ends the capture with one message; the records
// after it are dropped quietly.
TEST(CaptureFileTest, AFailedWriteIsReportedOnce) {
  struct sigaction ignore {};
  struct sigaction earlier {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &earlier);
  int line[2];
  ASSERT_EQ(pipe(line), 0);
  std::vector<std::string> reports;
  {
    StdoutTo redirect(line[1]);
    std::string error;
    auto file = CaptureFile::Create("-", error, [&](const std::string& message) { reports.push_back(message); });
    ASSERT_TRUE(file) << error;
    close(line[0]);
    EXPECT_FALSE(file->Append({1000000, Direction::kToPlc, Framing::kTelegram, {0x0C}}));
    EXPECT_FALSE(file->Append({2000000, Direction::kToPlc, Framing::kTelegram, {0x0C}}));
  }
  close(line[1]);
  sigaction(SIGPIPE, &earlier, nullptr);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], "writing the capture to standard output failed (Broken pipe); the capture ends here");
}

TEST(CaptureFileTest, WallClockFollowsTheMonotonicClock) {
  const capture::WallClock clock;
  timespec monotonic{};
  timespec wall{};
  clock_gettime(CLOCK_MONOTONIC, &monotonic);
  clock_gettime(CLOCK_REALTIME, &wall);
  const double monotonic_s = static_cast<double>(monotonic.tv_sec) + static_cast<double>(monotonic.tv_nsec) / 1e9;
  const int64_t wall_us = int64_t{wall.tv_sec} * 1000000 + wall.tv_nsec / 1000;
  EXPECT_NEAR(static_cast<double>(clock.Micros(monotonic_s)), static_cast<double>(wall_us), 50000.0);
  EXPECT_NEAR(static_cast<double>(clock.Micros(monotonic_s + 1.5) - clock.Micros(monotonic_s)), 1500000.0, 1.0);
}

}  // namespace
}  // namespace tavro::test
