// Packet captures of the serial line, in the classic pcap format, for
// Wireshark and tshark.
//
// Each record holds one telegram, or one run of bytes that forms none, as it
// passed on the line, behind a header of four bytes:
//
//   byte 0  header version, 1
//   byte 1  direction: 0 host to PLC, 1 PLC to host
//   byte 2  flags: bit 0 set when the bytes form no telegram (noise, a cut
//           reply); the other bits are 0
//   byte 3  0
//
// The link type is LINKTYPE_USER5; tools/wireshark/sucoma.lua dissects it.
// A record's time is that of its first byte, in microseconds.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "line/telegram.h"

namespace tavro::capture {

constexpr uint32_t kLinkType = 152;  // LINKTYPE_USER5
constexpr uint8_t kHeaderVersion = 1;
constexpr size_t kHeaderSize = 4;
constexpr uint8_t kNoTelegramFlag = 0x01;
// Longest record, header included; longer runs of noise go into several.
constexpr size_t kSnapLength = 65535;

using line::Direction;
enum class Framing { kTelegram, kNoTelegram };

struct Record {
  int64_t time_us = 0;  // wall clock of the first byte, microseconds since 1970
  Direction direction = Direction::kToPlc;
  Framing framing = Framing::kTelegram;
  std::vector<uint8_t> bytes;
};

// The wall-clock time of a CLOCK_MONOTONIC reading. The offset between the
// two clocks is taken once, so a capture's times never run backwards when
// the wall clock is set during a session.
class WallClock {
 public:
  WallClock();
  int64_t Micros(double monotonic_s) const;

 private:
  double wall_minus_monotonic_s_;
};

class CaptureFile {
 public:
  // Told once, from the appending thread, when a write fails; the capture
  // ends there and the session goes on.
  using FailureReport = std::function<void(const std::string& message)>;

  // Creates `path` (replacing a file of that name), or takes standard output
  // for "-", and writes the file header. Returns null with `error` set when
  // the file cannot be created or standard output is a terminal.
  static std::unique_ptr<CaptureFile> Create(const std::string& path, std::string& error,
                                             FailureReport on_failure = {});
  ~CaptureFile();
  CaptureFile(const CaptureFile&) = delete;
  CaptureFile& operator=(const CaptureFile&) = delete;

  // Appends the record and flushes it, so that a reader at the other end of a
  // pipe sees it at once. Safe from any thread. False when it was not
  // written, now or because an earlier write failed.
  bool Append(const Record& record);

  const std::string& path() const { return path_; }

 private:
  CaptureFile(std::FILE* file, std::string path, FailureReport on_failure)
      : file_(file), path_(std::move(path)), on_failure_(std::move(on_failure)) {}
  bool Write(const std::vector<uint8_t>& bytes);
  void Fail(const std::string& reason);

  std::mutex mutex_;
  std::FILE* file_;
  std::string path_;
  FailureReport on_failure_;
  bool failed_ = false;
};

}  // namespace tavro::capture
