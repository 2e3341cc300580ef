#include "sim/simulator.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <span>
#include <thread>

#include "line/host_port.h"
#include "line/pty.h"
#include "line/trace_time.h"
#include "sim/operands.h"

namespace tavro::sim {
namespace {

using line::kAck;
using line::kData;
using line::kLead;
using line::kMaxData;
using line::kNack;
using line::kReadRequest;
using line::kWriteRequest;
constexpr size_t kImageSize = 65536;

int64_t NowNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Announced range S..E of a request, as a length in bytes (1 to 65536).
int RangeLength(uint16_t start, uint16_t end) { return static_cast<uint16_t>(end - start) + 1; }

bool Fail(std::string* error, std::string text) {
  if (error != nullptr) *error = std::move(text);
  return false;
}

bool ParseValue(const std::string& text, long& value) {
  if (text.empty()) return false;
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const char* begin = text.c_str() + (hex ? 2 : 0);
  char* end = nullptr;
  errno = 0;
  value = std::strtol(begin, &end, hex ? 16 : 10);
  return errno == 0 && end != begin && *end == '\0';
}

// The reply to one telegram, and how it goes out.
struct Reply {
  std::vector<uint8_t> bytes;
  std::string what;       // "response", "ack", "nack"
  bool response = false;  // a response telegram (has a block check)
  size_t garbage = 0;     // bytes of garbage sent first
  bool twice = false;
  int delay_ms = 0;
  int gap_ms = 0;
  bool truncated = false;
  bool held = false;     // sent when the next telegram arrives
  bool faulted = false;  // shaped by a fault
};

}  // namespace

struct Simulator::Impl {
  explicit Impl(Options o)
      : options(std::move(o)),
        character_ns(options.pace_baud > 0 ? int64_t{std::max(options.frame_bits, 1)} * 1000000000 / options.pace_baud
                                           : 0),
        turnaround_ns(int64_t{std::max(options.turnaround_ms, 0)} * 1000000),
        rates(options.rates),
        random(options.rates.seed) {}

  Options options;
  const int64_t character_ns;  // one character on the paced line; 0 without pacing
  const int64_t turnaround_ns;

  // Guards everything below that the line thread and the callers share.
  mutable std::mutex mutex;
  std::vector<uint8_t> image = std::vector<uint8_t>(kImageSize);
  std::deque<Fault> script;
  FaultRates rates;
  std::mt19937 random;
  std::deque<TranscriptEntry> transcript;
  Counters counters;

  // The line, set up by Start and released by Stop.
  line::PtyPair pty;
  int line = -1;
  int wake = -1;
  int listener = -1;  // Options::listen: the listening socket; `line` is the client
  std::atomic<bool> drop_client{false};
  std::string path;
  bool link_made = false;
  int owner = -1;  // the socket that names this simulator the owner of the link
  std::thread thread;
  std::atomic<bool> stopping{false};
  std::atomic<bool> serving{false};

  // The line thread's own state.
  std::vector<uint8_t> pending;     // the telegram being received
  std::vector<int64_t> arrived_ns;  // for each pending byte: when its character ended on the line
  std::vector<uint8_t> skipped;     // bytes that could not start a telegram
  int64_t last_byte_ns = 0;
  int64_t line_in_free_ns = 0;   // the line towards the PLC: when its last character ended
  int64_t line_out_free_ns = 0;  // the line from the PLC: the same
  bool line_lost = false;
  std::optional<Reply> held;  // a late reply waiting for the next telegram
  bool write_armed = false;   // a write request was granted; its data may follow
  uint16_t write_start = 0;
  int write_length = 0;

  uint8_t PlcCode() const { return host::RowOf(options.model).plc_code; }

  void Record(Direction direction, std::vector<uint8_t> bytes, Check check, std::string what);
  Fault NextFault(uint8_t kind);
  void Run();
  void RunLoop();
  bool Take();
  void Frame();
  void Consume(size_t count);
  void FlushSkipped();
  void Handle(const std::vector<uint8_t>& telegram, int64_t arrived);
  bool AnswerRead(const std::vector<uint8_t>& telegram, Reply& reply);
  bool AnswerWrite(const std::vector<uint8_t>& telegram, const Fault& fault, Reply& reply);
  bool AnswerData(const std::vector<uint8_t>& telegram, const Fault& fault, bool granted, Reply& reply);
  bool Shape(const Fault& fault, Reply& reply);
  void Send(const Reply& reply, int64_t ready_ns);
  bool SendBytes(const std::vector<uint8_t>& bytes, int gap_ms, bool faulted, int64_t& line_clock_ns);
  bool WaitUntil(int64_t deadline_ns);
  bool Write(const uint8_t* bytes, size_t count);
  bool OpenLine(std::string* error);
  bool Listen(std::string* error);
  void Accept();
  void EndClient();
  // Whether the loop goes on after the line was lost: a listener waits for
  // the next client.
  bool NextClient();
  void CloseLine();
  bool ClaimLink(std::string* error);
  static std::string OwnerText(const sockaddr_un& address, socklen_t length);
  void ReleaseLink();
  bool MakeLink(std::string* error);
  void RemoveLink();
};

void Simulator::Impl::Record(Direction direction, std::vector<uint8_t> bytes, Check check, std::string what) {
  TranscriptEntry entry{static_cast<double>(NowNs()) / 1e9, direction, std::move(bytes), check, std::move(what)};
  if (options.trace != nullptr) {
    // The layout of tavro's trace, without its attempt numbers.
    const char* mark = check == Check::kOk ? "check OK" : check == Check::kBad ? "check BAD" : "";
    std::fprintf(options.trace, "%s %s PLC  %-21s %-9s  %s\n", line::TraceTime(entry.time_s).c_str(),
                 direction == Direction::kToPlc ? ">>" : "<<", entry.what.c_str(), mark, Hex(entry.bytes).c_str());
    std::fflush(options.trace);
  }
  transcript.push_back(std::move(entry));
  while (transcript.size() > options.transcript_limit) transcript.pop_front();
}

// One fault per received telegram: the next scripted one, else one drawn at
// the rates. `kind` only chooses which refusal a drawn "nack" means.
Fault Simulator::Impl::NextFault(uint8_t kind) {
  if (!script.empty()) {
    Fault fault = script.front();
    script.pop_front();
    return fault;
  }
  const double draw = std::uniform_real_distribution<double>(0.0, 1.0)(random);
  const std::pair<double, FaultKind> table[] = {
      {rates.no_reply, FaultKind::kNoReply},
      {rates.truncate, FaultKind::kTruncate},
      {rates.bad_lrc, FaultKind::kBadLrc},
      {rates.bad_length, FaultKind::kBadLength},
      {rates.garbage, FaultKind::kGarbage},
      {rates.twice, FaultKind::kDouble},
      {rates.delay, FaultKind::kDelay},
      {rates.nack, kind == kData ? FaultKind::kNackConfirm : FaultKind::kNackPermission},
      {rates.corrupt, FaultKind::kCorruptByte},
  };
  double edge = 0;
  for (const auto& [rate, fault_kind] : table) {
    edge += rate;
    if (draw < edge) {
      Fault fault{fault_kind};
      if (fault_kind == FaultKind::kDelay) fault.param = rates.delay_ms;
      return fault;
    }
  }
  return Fault{};
}

void Simulator::Impl::Run() {
  RunLoop();
  serving = false;
}

void Simulator::Impl::RunLoop() {
  while (!stopping.load()) {
    int wait_ms = -1;
    if (!pending.empty()) {
      const int64_t left = last_byte_ns + int64_t{options.stall_ms} * 1000000 - NowNs();
      wait_ms = left <= 0 ? 0 : static_cast<int>((left + 999999) / 1000000);
    }
    // poll() passes over a negative descriptor: no client, or no listener.
    pollfd entries[3] = {{line, POLLIN, 0}, {wake, POLLIN, 0}, {listener, POLLIN, 0}};
    const int ready = ::poll(entries, 3, wait_ms);
    if (ready < 0 && errno != EINTR) break;
    if (entries[1].revents != 0) {
      uint64_t count;
      if (drop_client.exchange(false) && ::read(wake, &count, sizeof count) >= 0) EndClient();
      continue;  // Stop: the loop condition ends it
    }
    if (entries[2].revents & POLLIN) Accept();
    if (entries[0].revents & POLLNVAL) break;
    if (entries[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      if (!Take() && !NextClient()) break;
      Frame();
      FlushSkipped();
      if (line_lost && !NextClient()) break;
    } else if (!pending.empty() && NowNs() - last_byte_ns >= int64_t{options.stall_ms} * 1000000) {
      std::lock_guard lock(mutex);
      Record(Direction::kToPlc, pending, Check::kNone, "incomplete, dropped");
      Consume(pending.size());
    }
  }
}

// Appends what has come in to `pending`; false when the line is gone (a
// device unplugged). The driver writes a telegram in one go and the
// pseudo-terminal hands it over at once, but on a real line its first
// character starts when it is written and each further one follows a
// character time later, so each byte is stamped with the time its character
// would have ended.
bool Simulator::Impl::Take() {
  uint8_t bytes[512];
  const ssize_t n = ::read(line, bytes, sizeof bytes);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
  if (n <= 0) {
    line_lost = true;
    return false;
  }
  last_byte_ns = NowNs();
  if (options.tap)
    options.tap(Direction::kToPlc, std::span(bytes, static_cast<size_t>(n)), static_cast<double>(last_byte_ns) / 1e9);
  for (ssize_t i = 0; i < n; ++i) {
    line_in_free_ns = std::max(line_in_free_ns, last_byte_ns) + character_ns;
    arrived_ns.push_back(line_in_free_ns);
  }
  pending.insert(pending.end(), bytes, bytes + n);
  return true;
}

void Simulator::Impl::Consume(size_t count) {
  pending.erase(pending.begin(), pending.begin() + static_cast<ptrdiff_t>(count));
  arrived_ns.erase(arrived_ns.begin(), arrived_ns.begin() + static_cast<ptrdiff_t>(count));
}

// Cuts whole telegrams off the front of the received bytes. A byte that
// cannot start a telegram is skipped, so that the next lead byte is found again.
// Answering a telegram may take in more bytes (see WaitUntil); they are
// framed in the same loop.
void Simulator::Impl::Frame() {
  while (!pending.empty() && !line_lost) {
    const line::TelegramLength length = line::ToPlcLength(pending);
    if (length.verdict == line::TelegramLength::Verdict::kNoTelegram) {
      skipped.push_back(pending[0]);
      Consume(1);
      continue;
    }
    if (length.verdict == line::TelegramLength::Verdict::kNeedMore || pending.size() < length.bytes) return;
    const auto size = static_cast<ptrdiff_t>(length.bytes);
    const std::vector<uint8_t> telegram(pending.begin(), pending.begin() + size);
    const int64_t arrived = arrived_ns[length.bytes - 1];
    Consume(length.bytes);
    FlushSkipped();
    Handle(telegram, arrived);
  }
}

void Simulator::Impl::FlushSkipped() {
  if (skipped.empty()) return;
  std::lock_guard lock(mutex);
  Record(Direction::kToPlc, skipped, Check::kNone, "skipped");
  skipped.clear();
}

// `arrived`: when the telegram's last character ended on the line.
void Simulator::Impl::Handle(const std::vector<uint8_t>& telegram, int64_t arrived) {
  const bool check_ok = line::CheckHolds(telegram);
  const uint8_t kind = telegram[2];
  const char* what = kind == kReadRequest ? "read request" : kind == kWriteRequest ? "write request" : "data";
  // Another PLC's telegram (a whole one: a bad block check leaves the code in
  // doubt) is no exchange of this PLC's: no fault is drawn, a granted write
  // stays granted and a late reply keeps waiting.
  if (check_ok && telegram[1] != PlcCode()) {
    std::lock_guard lock(mutex);
    ++counters.foreign_telegrams;
    Record(Direction::kToPlc, telegram, Check::kOk, std::string("foreign ") + what);
    return;
  }
  // The earlier answer's last character is still to go out when this
  // telegram has arrived.
  if (options.while_answering == WhileAnswering::kDrop && arrived < line_out_free_ns) {
    std::lock_guard lock(mutex);
    Record(Direction::kToPlc, telegram, check_ok ? Check::kOk : Check::kBad,
           std::string(what) + " (dropped: busy answering)");
    return;
  }
  if (held) {
    const Reply late = std::move(*held);
    held.reset();
    Send(late, arrived);
  }
  Reply reply;
  bool answer = false;
  {
    std::lock_guard lock(mutex);
    Record(Direction::kToPlc, telegram, check_ok ? Check::kOk : Check::kBad, what);
    const Fault fault = NextFault(kind);
    if (!check_ok) {
      ++counters.bad_telegrams;
      return;
    }
    if (kind == kReadRequest) ++counters.read_requests;
    if (kind == kWriteRequest) ++counters.write_requests;
    if (kind == kData) ++counters.data_telegrams;
    const bool granted = write_armed;
    write_armed = false;  // every exchange starts again with a request
    if (fault.kind == FaultKind::kNoReply) {
      ++counters.faults[static_cast<int>(FaultKind::kNoReply)];
      return;
    }
    if (kind == kReadRequest) {
      answer = AnswerRead(telegram, reply);
    } else if (kind == kWriteRequest) {
      answer = AnswerWrite(telegram, fault, reply);
    } else {
      answer = AnswerData(telegram, fault, granted, reply);
    }
    if (!answer) return;
    reply.faulted = Shape(fault, reply);
    if (reply.faulted) ++counters.faults[static_cast<int>(fault.kind)];
    if (reply.what == "response") ++counters.responses;
    if (reply.what == "ack") ++counters.acks;
    if (reply.what == "nack") ++counters.nacks;
  }
  if (reply.held) {
    held = std::move(reply);
    return;
  }
  Send(reply, arrived + turnaround_ns);
}

// A response telegram with the image bytes S..E in address order. Ranges
// longer than a telegram carries get no answer.
bool Simulator::Impl::AnswerRead(const std::vector<uint8_t>& telegram, Reply& reply) {
  const auto start = static_cast<uint16_t>(telegram[3] << 8 | telegram[4]);
  const auto end = static_cast<uint16_t>(telegram[5] << 8 | telegram[6]);
  const int length = RangeLength(start, end);
  if (length > kMaxData) return false;
  reply.bytes = {kLead, PlcCode(), kData, static_cast<uint8_t>(length)};
  for (int i = 0; i < length; ++i) reply.bytes.push_back(image[static_cast<uint16_t>(start + i)]);
  reply.bytes.push_back(line::BlockCheck(reply.bytes));
  reply.what = "response";
  reply.response = true;
  return true;
}

bool Simulator::Impl::AnswerWrite(const std::vector<uint8_t>& telegram, const Fault& fault, Reply& reply) {
  const auto start = static_cast<uint16_t>(telegram[3] << 8 | telegram[4]);
  const auto end = static_cast<uint16_t>(telegram[5] << 8 | telegram[6]);
  const int length = RangeLength(start, end);
  if (length > kMaxData) {
    reply.bytes = {kNack};
    reply.what = "nack";
    return true;
  }
  if (fault.kind == FaultKind::kNackPermission) return true;  // Shape puts the code in
  reply.bytes = {kAck};
  reply.what = "ack";
  write_armed = true;
  write_start = start;
  write_length = length;
  return true;
}

// Stores the data at the range the granted write request announced; a data
// telegram without one, or of another length, is refused.
bool Simulator::Impl::AnswerData(const std::vector<uint8_t>& telegram, const Fault& fault, bool granted, Reply& reply) {
  const int length = telegram[3];
  if (!granted || length != write_length) {
    reply.bytes = {kNack};
    reply.what = "nack";
    return true;
  }
  if (fault.kind == FaultKind::kNackConfirm) return true;  // nothing stored
  for (int i = 0; i < length; ++i) image[static_cast<uint16_t>(write_start + i)] = telegram[4 + i];
  reply.bytes = {kAck};
  reply.what = "ack";
  return true;
}

// Bends the reply as the fault says. Returns false when the fault does not
// fit this reply and it goes out unchanged.
bool Simulator::Impl::Shape(const Fault& fault, Reply& reply) {
  switch (fault.kind) {
    case FaultKind::kNone:
    case FaultKind::kNoReply:
      return false;
    case FaultKind::kTruncate: {
      const size_t keep = fault.param < 0 ? reply.bytes.size() - 1 : static_cast<size_t>(fault.param);
      if (keep >= reply.bytes.size()) return false;
      reply.bytes.resize(keep);
      reply.truncated = true;
      return true;
    }
    case FaultKind::kBadLrc:
      if (!reply.response) return false;
      reply.bytes.back() ^= 0xFF;
      return true;
    case FaultKind::kBadLength:
      if (!reply.response) return false;
      reply.bytes[3] = static_cast<uint8_t>(fault.param < 0 ? reply.bytes[3] + 1 : fault.param);
      reply.bytes.back() = line::BlockCheck(std::span(reply.bytes).first(reply.bytes.size() - 1));
      return true;
    case FaultKind::kGarbage:
      reply.garbage = fault.param < 0 ? 3 : static_cast<size_t>(fault.param);
      return reply.garbage > 0;
    case FaultKind::kDouble:
      reply.twice = true;
      return true;
    case FaultKind::kDelay:
      reply.delay_ms = std::max(fault.param, 0);
      reply.gap_ms = std::max(fault.gap_ms, 0);
      return true;
    case FaultKind::kNackPermission:
    case FaultKind::kNackConfirm:
      if (!reply.bytes.empty()) return false;  // the telegram was refused already, or it is no fit
      reply.bytes = {static_cast<uint8_t>(fault.param < 0 ? kNack : fault.param)};
      reply.what = reply.bytes[0] == kAck ? "ack" : "nack";
      return true;
    case FaultKind::kLate:
      reply.held = true;
      return true;
    case FaultKind::kCorruptByte: {
      // Default: the last data byte of a response; an acknowledgement has none.
      if (fault.param < 0 && !reply.response) return false;
      const size_t index = fault.param < 0 ? reply.bytes.size() - 2 : static_cast<size_t>(fault.param);
      if (index >= reply.bytes.size()) return false;
      reply.bytes[index] ^= 0xFF;
      return true;
    }
  }
  return false;
}

// `ready_ns`: when the PLC has its answer ready. The answer's pieces (garbage,
// the reply, its copy) follow each other on the line without a pause.
void Simulator::Impl::Send(const Reply& reply, int64_t ready_ns) {
  int64_t line_clock_ns = std::max(ready_ns + int64_t{reply.delay_ms} * 1000000, line_out_free_ns);
  if (reply.garbage > 0) {
    std::vector<uint8_t> garbage;
    for (size_t i = 0; i < reply.garbage; ++i) garbage.push_back(static_cast<uint8_t>(0xFF - 0x11 * (i % 4)));
    if (!SendBytes(garbage, reply.gap_ms, reply.faulted, line_clock_ns)) return;
    std::lock_guard lock(mutex);
    Record(Direction::kFromPlc, garbage, Check::kNone, "garbage");
  }
  const int copies = reply.twice ? 2 : 1;
  for (int copy = 0; copy < copies; ++copy) {
    if (!reply.bytes.empty() && !SendBytes(reply.bytes, reply.gap_ms, reply.faulted, line_clock_ns)) return;
    Check check = Check::kNone;
    if (reply.response && !reply.truncated) check = line::CheckHolds(reply.bytes) ? Check::kOk : Check::kBad;
    std::lock_guard lock(mutex);
    Record(Direction::kFromPlc, reply.bytes, check, reply.truncated ? reply.what + " (truncated)" : reply.what);
  }
  line_out_free_ns = line_clock_ns;
}

// Hands the bytes to the line on its clock: `line_clock_ns` is when the line's
// last character ended, and each byte is written when its own character would
// have ended, a character time (or the gap, if longer) after the one before.
// Without pacing or a gap all go at once, once the clock is reached.
bool Simulator::Impl::SendBytes(const std::vector<uint8_t>& bytes, int gap_ms, bool faulted, int64_t& line_clock_ns) {
  const int64_t gap_ns = int64_t{gap_ms} * 1000000;
  if (character_ns == 0 && gap_ns == 0) {
    if (!WaitUntil(line_clock_ns) || !Write(bytes.data(), bytes.size())) return false;
    line_clock_ns = std::max(line_clock_ns, NowNs());
    return true;
  }
  for (size_t i = 0; i < bytes.size(); ++i) {
    const int64_t step_ns = i == 0 ? character_ns : std::max(character_ns, gap_ns);
    const int64_t due_ns = line_clock_ns + step_ns;
    if (!WaitUntil(due_ns)) return false;
    const int64_t written_ns = NowNs();
    if (!Write(&bytes[i], 1)) return false;
    // The thread wakes a little late for every byte. Measuring each byte from
    // the late one before would add these up (a 69-byte telegram came out
    // several per cent slow), so the clock keeps its schedule and a byte that
    // was a little late is followed by one on time. No byte is written before
    // its due time, so the bytes never get ahead of the line's rate counted
    // from the first one. A thread held up for more than a character time,
    // though, would have left a real line idle, and a line cannot make up for
    // that by sending the missed characters back to back: the clock starts
    // again from the late byte.
    const bool held_up = written_ns - due_ns > step_ns;
    if (held_up && faulted) {
      std::lock_guard lock(mutex);
      counters.longest_fault_hold_up_us = std::max(counters.longest_fault_hold_up_us, (written_ns - due_ns) / 1000);
    }
    line_clock_ns = held_up ? written_ns : due_ns;
  }
  return true;
}

// Waits without missing a Stop, and takes in what the driver sends meanwhile
// so that its bytes get their true arrival times; false when the simulator is
// stopping or the line is gone.
bool Simulator::Impl::WaitUntil(int64_t deadline_ns) {
  for (;;) {
    if (stopping.load() || line_lost || drop_client.load()) return false;
    const int64_t left = deadline_ns - NowNs();
    if (left <= 0) return true;
    timespec wait{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
    pollfd entries[2] = {{wake, POLLIN, 0}, {line, POLLIN, 0}};
    if (::ppoll(entries, 2, &wait, nullptr) <= 0) continue;
    if (entries[1].revents & POLLNVAL) line_lost = true;
    if (entries[1].revents & (POLLIN | POLLHUP | POLLERR)) Take();
  }
}

bool Simulator::Impl::Write(const uint8_t* bytes, size_t count) {
  size_t done = 0;
  while (done < count) {
    // The time the tap sees is taken before the write, when the byte starts
    // on its way; without a tap there is no clock to read.
    const int64_t now_ns = options.tap ? NowNs() : 0;
    // A client that has left must not end the simulator with SIGPIPE.
    const ssize_t n = listener >= 0 ? ::send(line, bytes + done, count - done, MSG_NOSIGNAL)
                                    : ::write(line, bytes + done, count - done);
    if (n > 0) {
      if (options.tap) {
        options.tap(Direction::kFromPlc, std::span(bytes + done, static_cast<size_t>(n)),
                    static_cast<double>(now_ns) / 1e9);
      }
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      if (stopping.load()) return false;
      pollfd entries[2] = {{line, POLLOUT, 0}, {wake, POLLIN, 0}};
      ::poll(entries, 2, 50);
      continue;
    }
    return false;
  }
  return true;
}

bool Simulator::Impl::Listen(std::string* error) {
  std::string why;
  const auto where = line::SplitHostPort(*options.listen, &why);
  if (!where) return Fail(error, "--listen " + why);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(where->port);
  if (const int code = ::getaddrinfo(where->host.c_str(), service.c_str(), &hints, &found); code != 0) {
    return Fail(error, "--listen " + *options.listen + ": " + ::gai_strerror(code));
  }
  int last_error = 0;
  for (const addrinfo* address = found; address != nullptr && listener < 0; address = address->ai_next) {
    const int fd = ::socket(address->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int on = 1;
    if (fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
        ::bind(fd, address->ai_addr, address->ai_addrlen) == 0 && ::listen(fd, 4) == 0) {
      listener = fd;
      break;
    }
    last_error = errno;
    if (fd >= 0) ::close(fd);
  }
  ::freeaddrinfo(found);
  if (listener < 0) return Fail(error, "--listen " + *options.listen + ": " + std::strerror(last_error));
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &length);
  const uint16_t port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                          : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  // A restart after Stop listens on the same port, as a device server that comes back.
  options.listen = line::JoinHostPort(where->host, port);
  path = "tcp://" + *options.listen;
  return true;
}

void Simulator::Impl::Accept() {
  const int client = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (client < 0) return;
  if (line >= 0) {
    ::close(client);
    return;
  }
  const int on = 1;
  ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  line = client;
}

void Simulator::Impl::EndClient() {
  if (line >= 0) ::close(line);
  line = -1;
  line_lost = false;
  pending.clear();
  arrived_ns.clear();
  skipped.clear();
  held.reset();
  write_armed = false;
}

bool Simulator::Impl::NextClient() {
  if (listener < 0) return false;
  EndClient();
  return true;
}

void Simulator::Impl::CloseLine() {
  if ((options.device || listener >= 0) && line >= 0) ::close(line);
  if (listener >= 0) ::close(listener);
  listener = -1;
  pty.Close();
  line = -1;
  if (wake >= 0) ::close(wake);
  wake = -1;
}

// The owner of a link is the simulator that holds a socket named after the
// link's absolute path in the abstract namespace. The kernel drops the name
// with the process, so a link left behind by a simulator that was killed
// has no owner and is replaced, while one that a running simulator serves
// is never taken over.
bool Simulator::Impl::ClaimLink(std::string* error) {
  namespace fs = std::filesystem;
  if (owner >= 0) return true;
  std::error_code ec;
  const fs::path link = fs::absolute(options.link_path, ec);
  const fs::path folder = link.parent_path();
  if (!fs::is_directory(folder, ec)) {
    return Fail(error, options.link_path + ": cannot make the link: the folder " + folder.string() +
                           (fs::exists(folder, ec) ? " is not a folder" : " does not exist"));
  }
  const auto status = fs::symlink_status(link, ec);
  if (fs::exists(status) && !fs::is_symlink(status)) {
    return Fail(error, options.link_path + " exists and is not a symbolic link");
  }

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string name = "tavro-sim link " + fs::weakly_canonical(folder, ec).string() + "/" + link.filename().string();
  if (name.size() >= sizeof address.sun_path - 1) {
    uint64_t hash = 14695981039346656037u;  // FNV-1a
    for (const char c : name) hash = (hash ^ static_cast<uint8_t>(c)) * 1099511628211u;
    name = "tavro-sim link #" + std::to_string(hash);
  }
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  owner = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (owner < 0) return Fail(error, std::string("socket: ") + std::strerror(errno));
  if (::bind(owner, reinterpret_cast<const sockaddr*>(&address), length) == 0 && ::listen(owner, 4) == 0) return true;
  const int bind_error = errno;
  ::close(owner);
  owner = -1;
  if (bind_error != EADDRINUSE)
    return Fail(error, options.link_path + ": cannot claim the link: " + std::strerror(bind_error));
  return Fail(error, options.link_path + " is the link of another running simulator" + OwnerText(address, length) +
                         "; stop that one, or give this one another --link");
}

// " (pid N)" of the simulator that owns the link, or nothing when it cannot
// be asked.
std::string Simulator::Impl::OwnerText(const sockaddr_un& address, socklen_t length) {
  const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (probe < 0) return "";
  std::string text;
  ucred peer{};
  socklen_t peer_size = sizeof peer;
  if (::connect(probe, reinterpret_cast<const sockaddr*>(&address), length) == 0 &&
      ::getsockopt(probe, SOL_SOCKET, SO_PEERCRED, &peer, &peer_size) == 0 && peer.pid > 0) {
    text = " (pid " + std::to_string(peer.pid) + ")";
  }
  ::close(probe);
  return text;
}

void Simulator::Impl::ReleaseLink() {
  if (owner >= 0) ::close(owner);
  owner = -1;
}

// The link appears only once the line is served, and replaces an old link
// (from a simulator that was killed) but never a file.
bool Simulator::Impl::MakeLink(std::string* error) {
  namespace fs = std::filesystem;
  const fs::path link(options.link_path);
  std::error_code ec;
  const fs::path temporary = link.string() + ".tmp" + std::to_string(getpid());
  fs::remove(temporary, ec);
  fs::create_symlink(path, temporary, ec);
  if (!ec) fs::rename(temporary, link, ec);
  if (ec) {
    const std::string why = ec.message();
    fs::remove(temporary, ec);
    return Fail(error, options.link_path + ": cannot make the link: " + why);
  }
  link_made = true;
  return true;
}

void Simulator::Impl::RemoveLink() {
  if (link_made) {
    link_made = false;
    std::error_code ec;
    // Leave a link that someone else has pointed elsewhere since.
    if (std::filesystem::read_symlink(options.link_path, ec) == path) std::filesystem::remove(options.link_path, ec);
  }
  ReleaseLink();
}

Simulator::Simulator(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Simulator::~Simulator() {
  Stop();
  impl_->CloseLine();
  impl_->ReleaseLink();
}

bool Simulator::ClaimLink(std::string* error) {
  Impl& s = *impl_;
  if (s.options.link_path.empty()) return true;
  if (s.thread.joinable()) return Fail(error, "already running");
  return s.ClaimLink(error);
}

bool Simulator::Impl::OpenLine(std::string* error) {
  if (line >= 0 || listener >= 0) return true;
  if (options.listen) return Listen(error);
  if (options.device) {
    std::string why;
    line = line::OpenDevice(*options.device, options.device_line, why);
    if (line < 0) return Fail(error, *options.device + ": " + why);
    path = *options.device;
  } else {
    pty = line::PtyPair::Open(error);
    if (!pty.is_open()) return false;
    line = pty.master();
    ::fcntl(line, F_SETFL, ::fcntl(line, F_GETFL) | O_NONBLOCK);
    path = pty.slave_path();
  }
  return true;
}

bool Simulator::OpenLine(std::string* error) {
  Impl& s = *impl_;
  if (s.thread.joinable()) return Fail(error, "already running");
  return s.OpenLine(error);
}

bool Simulator::Start(std::string* error) {
  Impl& s = *impl_;
  if (s.thread.joinable()) return Fail(error, "already running");
  if (!s.options.link_path.empty() && !s.ClaimLink(error)) return false;
  if (!s.OpenLine(error)) {
    s.ReleaseLink();
    return false;
  }
  s.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s.wake < 0) {
    s.CloseLine();
    s.ReleaseLink();
    return Fail(error, std::string("eventfd: ") + std::strerror(errno));
  }
  s.pending.clear();
  s.arrived_ns.clear();
  s.skipped.clear();
  s.line_in_free_ns = 0;
  s.line_out_free_ns = 0;
  s.line_lost = false;
  s.held.reset();
  s.write_armed = false;
  s.stopping = false;
  s.serving = true;
  s.thread = std::thread([&s] { s.Run(); });
  if (!s.options.link_path.empty() && !s.MakeLink(error)) {
    Stop();
    return false;
  }
  return true;
}

void Simulator::Stop() {
  Impl& s = *impl_;
  if (!s.thread.joinable()) return;
  s.stopping = true;
  const uint64_t one = 1;
  if (::write(s.wake, &one, sizeof one) < 0) {
    // The eventfd cannot be full with one write; the thread sees `stopping`.
  }
  s.thread.join();
  s.RemoveLink();
  s.CloseLine();
  s.serving = false;
}

void Simulator::Hangup() { Stop(); }

void Simulator::DropClient() {
  Impl& s = *impl_;
  if (!s.thread.joinable()) return;
  s.drop_client = true;
  const uint64_t one = 1;
  if (::write(s.wake, &one, sizeof one) < 0) {
    // The eventfd cannot be full with one write.
  }
}

bool Simulator::running() const { return impl_->serving.load(); }

std::string Simulator::port_path() const { return impl_->path; }

Model Simulator::model() const { return impl_->options.model; }

uint8_t Simulator::Byte(uint16_t address) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->image[address];
}

void Simulator::SetByte(uint16_t address, uint8_t value) {
  std::lock_guard lock(impl_->mutex);
  impl_->image[address] = value;
}

std::vector<uint8_t> Simulator::Image() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->image;
}

bool Simulator::LoadImage(const std::string& path, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(error, path + ": cannot open");
  std::vector<uint8_t> bytes(kImageSize + 1);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (in.gcount() != static_cast<std::streamsize>(kImageSize)) {
    return Fail(error, path + ": an image holds exactly 65536 bytes");
  }
  bytes.resize(kImageSize);
  std::lock_guard lock(impl_->mutex);
  impl_->image = std::move(bytes);
  return true;
}

bool Simulator::SaveImage(const std::string& path, std::string* error) const {
  const std::vector<uint8_t> bytes = Image();
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) return Fail(error, path + ": cannot write");
  return true;
}

bool Simulator::SetOperand(const std::string& assignment, std::string* error) {
  const size_t equals = assignment.find('=');
  if (equals == std::string::npos) return Fail(error, "'" + assignment + "': expected OPERAND=VALUE");
  const auto location = LocateOperand(impl_->options.model, assignment.substr(0, equals), error);
  if (!location) return false;
  long value = 0;
  if (!ParseValue(assignment.substr(equals + 1), value)) {
    return Fail(error, "'" + assignment + "': the value is a decimal or 0x-hexadecimal number");
  }
  const Model model = impl_->options.model;
  std::lock_guard lock(impl_->mutex);
  auto& image = impl_->image;
  switch (location->form) {
    case OperandForm::kBit: {
      if (value != 0 && value != 1) return Fail(error, "'" + assignment + "': a bit is 0 or 1");
      const auto mask = static_cast<uint8_t>(1u << location->bit);
      image[location->address] =
          static_cast<uint8_t>(value ? image[location->address] | mask : image[location->address] & ~mask);
      return true;
    }
    case OperandForm::kByte:
      if (value < -128 || value > 255) return Fail(error, "'" + assignment + "': a byte is -128 to 255");
      image[location->address] = static_cast<uint8_t>(value);
      return true;
    case OperandForm::kWord:
      if (value < -32768 || value > 65535) return Fail(error, "'" + assignment + "': a word is -32768 to 65535");
      image[HighByteAddress(model, location->address)] = static_cast<uint8_t>((value >> 8) & 0xFF);
      image[LowByteAddress(model, location->address)] = static_cast<uint8_t>(value & 0xFF);
      return true;
  }
  return false;
}

std::optional<uint16_t> Simulator::Operand(const std::string& name) const {
  const auto location = LocateOperand(impl_->options.model, name, nullptr);
  if (!location) return std::nullopt;
  const Model model = impl_->options.model;
  std::lock_guard lock(impl_->mutex);
  const auto& image = impl_->image;
  switch (location->form) {
    case OperandForm::kBit:
      return static_cast<uint16_t>((image[location->address] >> location->bit) & 1);
    case OperandForm::kByte:
      return image[location->address];
    case OperandForm::kWord:
      return static_cast<uint16_t>(image[HighByteAddress(model, location->address)] << 8 |
                                   image[LowByteAddress(model, location->address)]);
  }
  return std::nullopt;
}

void Simulator::Script(std::vector<Fault> faults) {
  std::lock_guard lock(impl_->mutex);
  impl_->script.assign(faults.begin(), faults.end());
}

size_t Simulator::ScriptLeft() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->script.size();
}

void Simulator::SetRates(const FaultRates& rates) {
  std::lock_guard lock(impl_->mutex);
  impl_->rates = rates;
  impl_->random.seed(rates.seed);
}

std::vector<TranscriptEntry> Simulator::Transcript() const {
  std::lock_guard lock(impl_->mutex);
  return {impl_->transcript.begin(), impl_->transcript.end()};
}

void Simulator::ClearTranscript() {
  std::lock_guard lock(impl_->mutex);
  impl_->transcript.clear();
}

Counters Simulator::counters() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->counters;
}

}  // namespace tavro::sim
