#include "capture/recorder.h"

#include <time.h>

namespace tavro::capture {

void TelegramRecorder::Record(const line::Telegram& piece) {
  const Framing framing = Judge(piece);
  file_.Append({clock_.Micros(piece.start_s), piece.direction, framing, piece.bytes});
}

Framing TelegramRecorder::Judge(const line::Telegram& piece) {
  const size_t size = piece.bytes.size();
  if (piece.direction == line::Direction::kToPlc) {
    reply_length_ = line::ReplyLength(piece.bytes);
    const line::TelegramLength length = line::ToPlcLength(piece.bytes);
    const bool whole = length.verdict == line::TelegramLength::Verdict::kKnown && length.bytes == size;
    return whole ? Framing::kTelegram : Framing::kNoTelegram;
  }
  const bool reply = reply_length_ != 0 && size == reply_length_ && (size == 1 || piece.bytes[0] == line::kLead);
  return reply ? Framing::kTelegram : Framing::kNoTelegram;
}

LineCapture::LineCapture(CaptureFile& file, double gap_s)
    : recorder_(file), splitter_(gap_s, [this](const line::Telegram& piece) { recorder_.Record(piece); }) {}

void LineCapture::Feed(line::Direction direction, std::span<const uint8_t> bytes, double now_s) {
  std::lock_guard lock(mutex_);
  // The bytes come only when the line carries some, so a silence long
  // enough to end a piece is seen here as well as by EndIfSilent.
  splitter_.EndIfSilent(now_s);
  splitter_.Feed(direction, bytes, now_s);
}

void LineCapture::EndIfSilent() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  std::lock_guard lock(mutex_);
  splitter_.EndIfSilent(static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9);
}

void LineCapture::Flush() {
  std::lock_guard lock(mutex_);
  splitter_.Flush();
}

}  // namespace tavro::capture
