// A port opened by the serial layer on the slave side of a fresh
// pseudo-terminal, with the master side in the test's hands.
#pragma once

#include <gtest/gtest.h>
#include <tavro/kov.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "serial/serial.h"
#include "line/pty.h"

namespace tavro::test {

using Clock = std::chrono::steady_clock;

inline int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

struct PtyLine {
  line::PtyPair pty;
  KovPort port = serial::kNoPort;
  int32_t open_status = -1;

  explicit PtyLine(LineSettings settings = {9600, 8, 2, 0}, LineControl control = 0x0303) {
    std::string error;
    pty = line::PtyPair::Open(&error);
    EXPECT_TRUE(pty.is_open()) << error;
    open_status = serial::OpenPort(pty.slave_path().c_str(), settings, control, port);
  }
  ~PtyLine() {
    if (serial::IsOpen(port)) serial::ClosePort(port);
  }
  PtyLine(const PtyLine&) = delete;
  PtyLine& operator=(const PtyLine&) = delete;

  int master() const { return pty.master(); }
  int fd() const { return static_cast<int>(serial::HandleNumber(port)); }
  const std::string& path() const { return pty.slave_path(); }
};

// Bytes the PLC side sends: `count` bytes `at_ms` after the start.
struct Chunk {
  int at_ms;
  int count;
};

// Writes the chunks to the master side on a thread of its own, each at its
// time after `start`; byte values count up from 1 across chunks.
class ScheduledWriter {
 public:
  ScheduledWriter(int master, Clock::time_point start, std::vector<Chunk> chunks)
      : thread_([master, start, chunks = std::move(chunks)] {
          uint8_t next = 1;
          for (const Chunk& chunk : chunks) {
            std::this_thread::sleep_until(start + std::chrono::milliseconds(chunk.at_ms));
            std::vector<uint8_t> bytes;
            for (int i = 0; i < chunk.count; ++i) bytes.push_back(next++);
            ASSERT_EQ(::write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
          }
        }) {}
  ~ScheduledWriter() { thread_.join(); }
  ScheduledWriter(const ScheduledWriter&) = delete;
  ScheduledWriter& operator=(const ScheduledWriter&) = delete;

 private:
  std::thread thread_;
};

}  // namespace tavro::test
