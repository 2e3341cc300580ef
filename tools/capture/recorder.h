// From the pieces of a line to the records of a capture: which pieces form a
// telegram, and their wall-clock times.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>

#include "capture/capture_file.h"
#include "line/splitter.h"

namespace tavro::capture {

// Records the pieces a line::TelegramSplitter cuts (the relay's), in line
// order. The whole ones are telegrams; everything else is marked as no
// telegram.
class TelegramRecorder {
 public:
  explicit TelegramRecorder(CaptureFile& file) : file_(file) {}

  void Record(const line::Telegram& piece);

 private:
  CaptureFile& file_;
  WallClock clock_;
};

// A capture of a line whose bytes are handed over as they pass (the
// simulator's own line), cut into telegrams the way the relay cuts them.
// Safe from any thread; times are CLOCK_MONOTONIC seconds.
class LineCapture {
 public:
  LineCapture(CaptureFile& file, double gap_s);

  void Feed(line::Direction direction, std::span<const uint8_t> bytes, double now_s);
  // Records a pending piece once the line has been silent for the gap until now.
  void EndIfSilent();
  // Records whatever is pending: the end of the line.
  void Flush();

 private:
  std::mutex mutex_;
  TelegramRecorder recorder_;
  line::TelegramSplitter splitter_;
};

}  // namespace tavro::capture
