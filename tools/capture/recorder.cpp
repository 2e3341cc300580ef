#include "capture/recorder.h"

#include "line/trace_time.h"

namespace tavro::capture {

void TelegramRecorder::Record(const line::Telegram& piece) {
  const Framing framing = piece.whole ? Framing::kTelegram : Framing::kNoTelegram;
  file_.Append({clock_.Micros(piece.start_s), piece.direction, framing, piece.bytes});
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
  const double now_s = line::MonotonicSeconds();
  std::lock_guard lock(mutex_);
  splitter_.EndIfSilent(now_s);
}

void LineCapture::Flush() {
  std::lock_guard lock(mutex_);
  splitter_.Flush();
}

}  // namespace tavro::capture
