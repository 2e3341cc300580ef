// The PLC simulator: the PLC side of the line for a PS32 or a PS306/PS316.
//
// It answers read requests with response telegrams from its memory image and
// write requests with the permission byte, then stores the data telegram's
// bytes and confirms. A telegram with a bad block check gets no answer, and
// neither does one that carries another model's PLC code: like a PLC on a
// line shared with others, it takes that telegram for another PLC's, counts
// it as foreign and leaves it alone.
// Faults can be scripted per received telegram (tests) or drawn at random
// rates (command line). Every telegram in both directions goes to the
// transcript.
//
// Line time: with pacing, the simulator keeps a real line's time in both
// directions. A telegram counts as received only when its last character
// would have arrived (its length in characters times the character time,
// from its first byte), the PLC thinks for the turnaround, and the answer's
// bytes are then handed over one by one, each when its character would have
// ended on the line. Without pacing, answers go out at once after the
// turnaround.
//
// Threading: Start() runs the line on a thread of its own; every public
// member may be called from any thread while it runs.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <tavro/plc_models.hpp>
#include <tavro/serial_settings.hpp>

#include "line/device.h"
#include "line/telegram.h"
#include "sim/faults.h"

namespace tavro::sim {

// The simulator's names for the line layer's, which tests and the tools share.
using Model = host::Model;
using line::Direction;
using line::Hex;

enum class Check { kOk, kBad, kNone };  // kNone: an acknowledgement byte or unframed bytes

struct TranscriptEntry {
  double time_s;  // CLOCK_MONOTONIC
  Direction direction;
  std::vector<uint8_t> bytes;
  Check check;
  // "read request", "write request", "data", "response", "ack", "nack", "garbage"...; a telegram
  // for another PLC code is "foreign read request" (or write request, data).
  std::string what;
};

struct Counters {
  uint64_t read_requests = 0, write_requests = 0, data_telegrams = 0, bad_telegrams = 0;
  uint64_t foreign_telegrams = 0;  // whole telegrams with another model's PLC code, not answered
  uint64_t responses = 0, acks = 0, nacks = 0;
  uint64_t faults[12] = {};  // indexed by FaultKind
  // The longest the simulator was held up past a character's time while it
  // sent a reply with a fault, in microseconds. A paced line keeps time only
  // as well as the machine lets the simulator's thread run: held up long
  // enough, a repeated or late reply comes when a true answer would.
  int64_t longest_fault_hold_up_us = 0;
};

// What the PLC does with a telegram that arrives while it is still busy with
// the answer to an earlier one (thinking, waiting out a delay, or sending).
enum class WhileAnswering {
  kAnswerAfter,  // answer it once the earlier answer is out
  kDrop,         // ignore it, as a PLC that reads its line only between answers
};

struct Options {
  Model model = Model::kPs32;
  // If set: a symbolic link to the port, present while running. Start refuses
  // a link that another running simulator serves, and replaces a stale one.
  std::string link_path;
  std::optional<std::string> device;  // attach to this serial device instead of a new pseudo-terminal
  // Serve raw TCP on HOST:PORT instead (port 0: one the system picks), one
  // client at a time as a serial device server does: a second is turned
  // away at once, and a client that leaves frees the line for the next.
  std::optional<std::string> listen;
  host::SerialSettings device_line;  // line settings for `device`
  uint32_t pace_baud = 0;            // 0: no line time; else both directions take this rate's line time
  int frame_bits = 11;               // bits per character for pacing (start + 8 + 2 stop)
  int turnaround_ms = 0;             // the PLC's thinking time from the end of a telegram to its answer
  WhileAnswering while_answering = WhileAnswering::kAnswerAfter;
  FaultRates rates;
  std::FILE* trace = nullptr;  // if set: one line per telegram
  // If set: the bytes the line carries, as they are read or written, with
  // the CLOCK_MONOTONIC time of that; called on the line thread (--pcap).
  std::function<void(Direction, std::span<const uint8_t>, double time_s)> tap;
  int stall_ms = 200;                // a telegram that stops this long is dropped
  size_t transcript_limit = 100000;  // oldest entries go beyond this
};

class Simulator {
 public:
  explicit Simulator(Options options);
  ~Simulator();  // stops
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Takes the link of Options::link_path for this simulator, or says why it
  // cannot be had, before Start does it: so that a caller can learn that
  // before it writes anything. The link itself appears with Start.
  bool ClaimLink(std::string* error);
  // Opens the device or makes the pseudo-terminal before Start does it, for
  // the same reason; nothing is read or written on it until Start.
  bool OpenLine(std::string* error);
  bool Start(std::string* error);
  void Stop();
  bool running() const;

  // The path the driver opens: the slave of the pseudo-terminal (or the
  // device); with Options::listen the port name, "tcp://127.0.0.1:PORT".
  std::string port_path() const;
  // With Options::listen: drops the client, as a device server whose
  // serial side is reset; the next client is served.
  void DropClient();
  Model model() const;

  // Memory image, 64 KiB by PLC byte address.
  uint8_t Byte(uint16_t address) const;
  void SetByte(uint16_t address, uint8_t value);
  std::vector<uint8_t> Image() const;
  bool LoadImage(const std::string& path, std::string* error);
  bool SaveImage(const std::string& path, std::string* error) const;
  // Named operands in this model's memory map: "MW12=0x1234", "M3.4=1", "IB0.8=200".
  bool SetOperand(const std::string& assignment, std::string* error);
  std::optional<uint16_t> Operand(const std::string& name) const;

  // Scripted faults, one entry consumed per received well-framed telegram
  // (bad block checks included), in order; afterwards the rates apply.
  // A new script replaces what is left of the old one.
  void Script(std::vector<Fault> faults);
  size_t ScriptLeft() const;
  void SetRates(const FaultRates& rates);

  std::vector<TranscriptEntry> Transcript() const;
  void ClearTranscript();
  Counters counters() const;

  // Device loss: closes the line (the driver sees a hang-up) and removes the link.
  void Hangup();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavro::sim
