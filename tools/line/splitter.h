// Cuts the bytes seen on a line, in both directions, into telegrams: for a
// trace of a relayed port, or a capture file. It only watches; it never
// changes or delays a byte.
//
// The length of a telegram to the PLC follows from its first bytes, that of
// the PLC's reply from the request it answers (one reply per request), and
// that of a response nothing awaits (late, or repeated) from its own header.
// Bytes whose length cannot be told (noise, a telegram cut short) end at a
// change of direction or after a silence of `gap_s`, and come out as one
// piece.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "line/telegram.h"

namespace tavro::line {

struct Telegram {
  double start_s = 0;  // time of the first byte, on the clock the caller feeds
  Direction direction = Direction::kToPlc;
  std::vector<uint8_t> bytes;
  // Ended at the length its first bytes (or the request it answers) give: a
  // request, a data telegram or a reply. False for a piece ended by a change
  // of direction, a silence or the end of the stream.
  bool whole = false;
};

class TelegramSplitter {
 public:
  using Sink = std::function<void(const Telegram&)>;

  // `sink` receives every piece, in line order, on the caller's thread.
  TelegramSplitter(double gap_s, Sink sink);

  // The silence that ends a piece of unknown length on a line of `baud`:
  // three character times of 11 bits, and never less than 20 ms.
  static double GapFor(uint32_t baud);

  // Bytes that went one way at `now_s` (seconds, any steady clock).
  void Feed(Direction direction, std::span<const uint8_t> bytes, double now_s);

  // Milliseconds until the pending piece counts as ended by silence; -1 when
  // nothing is pending. Meant as a poll() time-out.
  int WaitMs(double now_s) const;

  // Hands on the pending piece if the line has been silent for the gap.
  void EndIfSilent(double now_s);

  // Hands on whatever is pending: the end of the stream.
  void Flush();

 private:
  size_t Expected() const;
  // The length a response's own header announces, 0 while it is not known.
  static size_t AnnouncedLength(std::span<const uint8_t> head);
  void Emit(bool whole = false);

  double gap_s_;
  Sink sink_;
  Telegram pending_;
  size_t reply_length_ = 0;  // of the reply the last request asks for; 0 unknown
  double last_s_ = 0;
};

}  // namespace tavro::line
