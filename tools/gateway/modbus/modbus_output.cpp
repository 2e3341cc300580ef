/*
 * Serves the configured points to Modbus TCP clients from one server thread. OnPoint stores each
 * point's latest raw value in cells under mutex_; the thread's Run loop polls an eventfd, the
 * listening socket and the client sockets, answers reads at once from the cells and turns writes
 * into WriteRequests for the OutputHost. Write results come back on other threads through Post,
 * done_ and the eventfd, and TakeCompletions answers them on the loop. A connection with a write
 * in progress reads no further requests until it is answered, so answers keep request order.
 * Reload rebuilds the map and bumps a generation that late write results must match; PrepareReload
 * stops the thread when the modbus settings change and Reload starts it again.
 */
#include "gateway/modbus/modbus_output.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include "gateway/log.h"
#include "gateway/modbus/modbus_map.h"

namespace tavro::gateway {
namespace {

constexpr const char* kSource = "modbus";
// The 7-byte MBAP header; its length field counts from the unit id on.
constexpr size_t kHeaderBytes = 7;  // transaction id, protocol id, length, unit id
// The length field counts the unit id and the PDU, which is at most 253 bytes.
constexpr uint16_t kMaxLength = 254;
// A client that sends requests without reading the answers is read no
// further until it has taken them.
constexpr size_t kMaxUnsentBytes = 64 * 1024;
// Caps each of refused_, crowded_ and malformed_ at 1000 addresses; past that, new addresses are
// no longer logged.
constexpr size_t kLoggedAddresses = 1000;
constexpr std::chrono::seconds kListenRetry{5};

constexpr uint8_t kReadCoils = 1;
constexpr uint8_t kReadDiscreteInputs = 2;
constexpr uint8_t kReadHoldingRegisters = 3;
constexpr uint8_t kReadInputRegisters = 4;
constexpr uint8_t kWriteSingleCoil = 5;
constexpr uint8_t kWriteSingleRegister = 6;
constexpr uint8_t kWriteMultipleCoils = 15;
constexpr uint8_t kWriteMultipleRegisters = 16;

// Modbus words are big-endian: bytes 0x01 0x02 give 0x0102.
uint16_t Word(const uint8_t* at) { return static_cast<uint16_t>(at[0] << 8 | at[1]); }

void PutWord(std::string& out, uint16_t word) {
  out.push_back(static_cast<char>(word >> 8));
  out.push_back(static_cast<char>(word & 0xff));
}

// Compares the settings that need a new server thread; allow lists are compared by their networks'
// text, and two absent sections count as the same while one absent does not.
bool SameModbus(const std::optional<ModbusConfig>& a, const std::optional<ModbusConfig>& b) {
  if (!a || !b) return !a && !b;
  auto allow = [](const ModbusConfig& m) {
    std::string text;
    for (const Network& network : m.allow) text += network.text + "\n";
    return text;
  };
  return a->listen == b->listen && allow(*a) == allow(*b) && a->writes == b->writes &&
         a->max_connections == b->max_connections && a->idle_timeout == b->idle_timeout;
}

// Matches a prefix byte by byte: a /20 network compares two whole bytes and then the third under
// mask 0xf0; a prefix length of 0 matches every address of its family.
bool InNetwork(const Network& network, int family, const uint8_t* address) {
  if (network.family != family) return false;
  int bits = network.prefix_length;
  for (size_t i = 0; bits > 0; ++i, bits -= 8) {
    const auto mask = static_cast<uint8_t>(bits >= 8 ? 0xff : 0xff << (8 - bits));
    if ((address[i] & mask) != (network.address[i] & mask)) return false;
  }
  return true;
}

// Outcomes not named here map to a device failure; TakeCompletions uses target-failed-to-respond
// instead whenever a write went unanswered.
ModbusException ExceptionFor(WriteOutcome outcome) {
  switch (outcome) {
    case WriteOutcome::kOutOfRange:
    case WriteOutcome::kBadPayload:
      return ModbusException::kIllegalDataValue;
    case WriteOutcome::kReadOnly:
    case WriteOutcome::kUnknownPoint:
      return ModbusException::kIllegalDataAddress;
    case WriteOutcome::kLineDown:
    case WriteOutcome::kStopping:
      return ModbusException::kGatewayTargetFailedToRespond;
    case WriteOutcome::kBusy:
      return ModbusException::kServerDeviceBusy;
    default:
      return ModbusException::kServerDeviceFailure;
  }
}

// A point's value as the server holds it.
struct Cell {
  // Good only when the latest update had good quality and a raw value; raw keeps the last value
  // seen even while not good.
  bool good = false;
  uint32_t raw = 0;
};

// What a write request waits for: the outcome of each point it writes.
struct PendingWrite {
  uint16_t transaction = 0;
  uint8_t unit = 0;
  // Set when the write is planned; the exception PDU replaces it if any point fails.
  std::string answer;  // the PDU that tells success
  // Point writes not yet completed; the answer is sent when this drops to zero.
  size_t outstanding = 0;
  std::optional<ModbusException> failure;  // of the first point that failed
};

struct Connection {
  int fd = -1;
  std::string peer;     // address and port
  std::string address;  // without the port
  // Received bytes not yet taken as frames, then answer bytes not yet sent.
  std::string in;
  std::string out;
  // Last data received or write answered; the idle timeout counts from here.
  Clock::time_point last;
  // While set, no further requests are read and the idle timeout does not apply.
  std::optional<PendingWrite> pending;
};

struct Completion {
  // The key of the connection in connections_; ids are never reused, so a completion for a closed
  // connection finds nothing.
  uint64_t connection = 0;
  WriteOutcome outcome = WriteOutcome::kDone;
  // The PLC gave no answer, which is reported as target-failed-to-respond whatever the outcome.
  bool unanswered = false;
};

// The points of one unit as the server needs them.
struct UnitPoints {
  // A copy of the line's points, with cells at the same indexes.
  std::vector<PointConfig> points;
  std::vector<Cell> cells;
};

// Why a frame is refused with an exception rather than answered.
struct Refusal {
  ModbusException code;
};

class ModbusOutput final : public Output {
 public:
  explicit ModbusOutput(OutputHost& host) : host_(host), wake_fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~ModbusOutput() override {
    StopServer();
    if (wake_fd_ >= 0) close(wake_fd_);
  }

  // Starting is a reload onto an empty server: the map is built and the thread started when a
  // modbus section exists.
  void Start(const GatewayConfig& config) override { Reload(config); }

  // With unchanged modbus settings the thread and its connections live on across the reload;
  // otherwise the thread is joined here and Reload starts a new one.
  void PrepareReload(const GatewayConfig& next) override {
    // Before the gateway's lock: the loop may wait for it with a write.
    if (!SameModbus(config_, next.modbus)) StopServer();
  }

  // The map, cells and line index are swapped under mutex_ in one step, so a request sees either
  // the old or the new map whole.
  void Reload(const GatewayConfig& config) override {
    {
      std::lock_guard lock(mutex_);
      map_ = MakeModbusMap(config);
      std::vector<UnitPoints> units;
      std::unordered_map<std::string, size_t> by_line;
      for (size_t i = 0; i < map_.units.size(); ++i) {
        const LineConfig& line = config.lines[map_.units[i].line];
        // New cells start not good, so their points are refused as not responding until their
        // first update.
        units.push_back({line.points, std::vector<Cell>(line.points.size())});
        // Keyed by line name, because OnPoint finds a line's unit by the update's line name.
        by_line[line.name] = i;
        // A point polled at a long period would otherwise not be served
        // until its next read.
        if (const auto old = by_line_.find(line.name); old != by_line_.end()) {
          KeepCells(units_[old->second], units.back());
        }
      }
      units_ = std::move(units);
      by_line_ = std::move(by_line);
      // Write callbacks carry the generation they were planned in; Written drops older ones, since
      // their unit and point indexes may now mean other points.
      ++generation_;
    }
    config_ = config.modbus;
    // The thread takes its own copy of the settings, so Run never reads config_, which this method
    // changes.
    if (config_ && !thread_.joinable()) StartServer();
  }

  void Stop() override { StopServer(); }

  // The latest values of the points that stay the same across a reload.
  static void KeepCells(const UnitPoints& from, UnitPoints& to) {
    // A cell is kept only when name, operand, type and word order all match; with several matches
    // the last old point wins.
    for (size_t p = 0; p < to.points.size(); ++p) {
      const host::Point& point = to.points[p].point;
      for (size_t q = 0; q < from.points.size(); ++q) {
        const host::Point& old = from.points[q].point;
        if (from.points[q].name == to.points[p].name && old.operand == point.operand && old.type == point.type &&
            old.word_order == point.word_order) {
          to.cells[p] = from.cells[q];
        }
      }
    }
  }

  // update.point is the point's index in its line, which is also its cell index; lines without a
  // Modbus unit are ignored, as are indexes beyond the cells.
  void OnPoint(const PointUpdate& update) override {
    std::lock_guard lock(mutex_);
    const auto found = by_line_.find(update.line.name);
    if (found == by_line_.end()) return;
    std::vector<Cell>& cells = units_[found->second].cells;
    if (update.point >= cells.size()) return;
    Cell& cell = cells[update.point];
    cell.good = update.state.quality == Quality::kGood && update.state.raw.has_value();
    if (update.state.raw) cell.raw = *update.state.raw;
  }

  void OnLine(const LineUpdate&) override {}

  // The clients connected now, each one link.
  std::vector<OutputLink> Links() const override {
    std::lock_guard lock(peers_mutex_);
    std::vector<OutputLink> links;
    for (const auto& [id, peer] : peers_) links.push_back({"modbus", peer, true});
    return links;
  }

 private:
  void StartServer() {
    // Cleared before the thread starts so a new thread does not see the last stop's flag.
    stopping_ = false;
    thread_ = std::thread([this, config = *config_] { Run(config); });
  }

  // Does nothing without a thread; otherwise the eventfd breaks the loop's poll and Run closes
  // every connection before the join returns.
  void StopServer() {
    if (!thread_.joinable()) return;
    stopping_ = true;
    Wake();
    thread_.join();
  }

  void Wake() {
    const uint64_t one = 1;
    static_cast<void>(write(wake_fd_, &one, sizeof one));
  }

  // Called from the write callback; the eventfd makes the loop take the completion without waiting
  // for its one-second poll timeout.
  void Post(Completion completion) {
    {
      std::lock_guard lock(done_mutex_);
      done_.push_back(completion);
    }
    Wake();
  }

  // The listening socket, or -1 and `error`.
  static int Listen(const ModbusConfig& config, std::string& error) {
    // config.address holds 4 bytes for IPv4 and 16 for IPv6, copied straight into the socket
    // address.
    const int fd = socket(config.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      error = std::strerror(errno);
      return -1;
    }
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_storage address{};
    socklen_t length = 0;
    if (config.family == AF_INET) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
      v4->sin_family = AF_INET;
      v4->sin_port = htons(static_cast<uint16_t>(config.port));
      std::memcpy(&v4->sin_addr, config.address.data(), 4);
      length = sizeof *v4;
    } else {
      // IPV6_V6ONLY keeps an IPv6 listener from also taking IPv4 clients, which the allow networks
      // check by family.
      setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(static_cast<uint16_t>(config.port));
      std::memcpy(&v6->sin6_addr, config.address.data(), 16);
      length = sizeof *v6;
    }
    // bind or listen failing closes the socket and returns the error, which Run retries every five
    // seconds.
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd, 64) != 0) {
      error = std::strerror(errno);
      close(fd);
      return -1;
    }
    return fd;
  }

  void Run(const ModbusConfig& config) {
    int listener = -1;
    std::string last_error;
    Clock::time_point retry = Clock::now();
    while (!stopping_) {
      // Listening is retried only once the retry time is due; the same error repeated is logged
      // just once.
      if (listener < 0 && Clock::now() >= retry) {
        std::string error;
        listener = Listen(config, error);
        if (listener >= 0) {
          Log(LogLevel::kInfo, kSource,
              "listening on " + config.listen + " (" + std::to_string(config.max_connections) +
                  " connections at most, writes " + (config.writes ? "allowed" : "refused") + ")");
        } else {
          if (error != last_error) {
            Log(LogLevel::kError, kSource,
                "cannot listen on " + config.listen + ": " + error + "; trying again every " +
                    std::to_string(kListenRetry.count()) + " s");
          }
          last_error = error;
          retry = Clock::now() + kListenRetry;
        }
      }
      // polled[0] is the eventfd, polled[1] the listener when open, and the rest the connections
      // in the order of ids.
      std::vector<pollfd> polled = {{wake_fd_, POLLIN, 0}};
      if (listener >= 0) polled.push_back({listener, POLLIN, 0});
      const size_t first_connection = polled.size();
      std::vector<uint64_t> ids;
      Clock::time_point next = Clock::now() + std::chrono::seconds(1);
      if (listener < 0) next = std::min(next, retry);
      for (const auto& [id, connection] : connections_) {
        short events = 0;
        // POLLIN is withheld during a pending write or with 64 KiB unsent, so the client's
        // requests wait in the kernel buffer.
        if (!connection.pending && connection.out.size() < kMaxUnsentBytes) events |= POLLIN;
        if (!connection.out.empty()) events |= POLLOUT;
        polled.push_back({connection.fd, events, 0});
        ids.push_back(id);
        // The poll wakes within a second at most, or sooner for a listen retry or the earliest
        // idle deadline.
        if (!connection.pending) next = std::min(next, connection.last + config.idle_timeout);
      }
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
      // One millisecond is added so a deadline less than a millisecond away, cast to 0, still
      // waits instead of spinning; EINTR just runs the loop again.
      if (poll(polled.data(), polled.size(), static_cast<int>(std::max<int64_t>(wait, 0) + 1)) < 0 && errno != EINTR) {
        Log(LogLevel::kError, kSource, std::string("poll: ") + std::strerror(errno));
        break;
      }
      // Reading the eventfd resets its counter, so several Posts lead to one read.
      if (polled[0].revents != 0) {
        uint64_t count;
        static_cast<void>(read(wake_fd_, &count, sizeof count));
        TakeCompletions(config);
      }
      if (listener >= 0 && polled[1].revents != 0) Accept(listener, config);
      for (size_t i = first_connection; i < polled.size(); ++i) {
        // Connections closed earlier in this pass are no longer found; ones accepted in it have no
        // poll entry yet.
        const auto found = connections_.find(ids[i - first_connection]);
        if (found == connections_.end() || polled[i].revents == 0) continue;
        // Unsent answers go out first; a broken send closes the connection before anything more is
        // read from it.
        if ((polled[i].revents & POLLOUT) != 0 && !Flush(found->second)) {
          Close(found);
          continue;
        }
        if ((polled[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) Receive(found, config);
      }
      const Clock::time_point now = Clock::now();
      for (auto it = connections_.begin(); it != connections_.end();) {
        // The iterator moves on before Close erases the current entry.
        auto current = it++;
        if (!current->second.pending && now - current->second.last >= config.idle_timeout) {
          Close(current, "idle for " + std::to_string(config.idle_timeout.count()) + " s");
        }
      }
    }
    while (!connections_.empty()) Close(connections_.begin());
    if (listener >= 0) close(listener);
  }

  void Accept(int listener, const ModbusConfig& config) {
    // Accepts until accept4 fails, which on the non-blocking listener ends the loop once the queue
    // is empty.
    while (true) {
      sockaddr_storage address{};
      socklen_t length = sizeof address;
      const int fd = accept4(listener, reinterpret_cast<sockaddr*>(&address), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      char text[INET6_ADDRSTRLEN] = "";
      const uint8_t* bytes;
      uint16_t port;
      std::string peer;
      if (address.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
        bytes = reinterpret_cast<const uint8_t*>(&v6->sin6_addr);
        inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        port = ntohs(v6->sin6_port);
        peer = std::string("[") + text + "]:" + std::to_string(port);
      } else {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
        bytes = reinterpret_cast<const uint8_t*>(&v4->sin_addr);
        inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        port = ntohs(v4->sin_port);
        peer = std::string(text) + ":" + std::to_string(port);
      }
      bool allowed = false;
      // A client is let in when any allow network matches; an empty allow list refuses every
      // client.
      for (const Network& network : config.allow) allowed = allowed || InNetwork(network, address.ss_family, bytes);
      if (!allowed) {
        if (refused_.size() < kLoggedAddresses && refused_.insert(text).second) {
          Log(LogLevel::kWarning, kSource,
              std::string("refused a connection from ") + text + ": not in modbus.allow (told once per address)");
        }
        close(fd);
        continue;
      }
      // Refused clients are closed at once; each address is logged at most once per reason.
      if (connections_.size() >= static_cast<size_t>(config.max_connections)) {
        if (crowded_.size() < kLoggedAddresses && crowded_.insert(text).second) {
          Log(LogLevel::kWarning, kSource,
              std::string("refused a connection from ") + text + ": " + std::to_string(config.max_connections) +
                  " connections are open, the most modbus.max_connections allows (told once per address)");
        }
        close(fd);
        continue;
      }
      const int on = 1;
      // Answers are small frames, sent at once rather than delayed by Nagle's algorithm.
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      Connection connection;
      connection.fd = fd;
      connection.peer = peer;
      connection.address = text;
      connection.last = Clock::now();
      {
        std::lock_guard lock(peers_mutex_);
        peers_.emplace(next_id_, peer);
      }
      connections_.emplace(next_id_++, std::move(connection));
    }
  }

  using Entry = std::map<uint64_t, Connection>::iterator;

  // Erases the entry, so the caller must not use it afterwards; a reason given is logged at detail
  // level.
  void Close(Entry entry, const std::string& why = "") {
    if (!why.empty()) Log(LogLevel::kDetail, kSource, "client " + entry->second.peer + ": closed: " + why);
    close(entry->second.fd);
    {
      std::lock_guard lock(peers_mutex_);
      peers_.erase(entry->first);
    }
    connections_.erase(entry);
  }

  // Closes a connection that sent a malformed frame; told once per address,
  // so that a broken or hostile client cannot fill the log.
  void Refuse(Entry entry, const std::string& fault) {
    const std::string& address = entry->second.address;
    if (malformed_.size() < kLoggedAddresses && malformed_.insert(address).second) {
      Log(LogLevel::kWarning, kSource,
          "closed a connection from " + address + ": " + fault +
              " (later malformed frames from this address close their connection unlogged)");
    }
    Close(entry);
  }

  // Sends what waits; false when the connection broke.
  static bool Flush(Connection& connection) {
    while (!connection.out.empty()) {
      const ssize_t sent =
          send(connection.fd, connection.out.data(), connection.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
      connection.out.erase(0, static_cast<size_t>(sent));
    }
    return true;
  }

  void Receive(Entry entry, const ModbusConfig& config) {
    Connection& connection = entry->second;
    char buffer[4096];
    // A zero-byte read is the peer closing; only received data updates `last`.
    const ssize_t got = recv(connection.fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got == 0) return Close(entry);
    if (got < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
      return Close(entry);
    }
    connection.in.append(buffer, static_cast<size_t>(got));
    connection.last = Clock::now();
    Serve(entry, config);
  }

  // Answers the complete requests in the connection's buffer, up to a write
  // that waits for the PLC.
  void Serve(Entry entry, const ModbusConfig& config) {
    Connection& connection = entry->second;
    // A frame is 6 bytes plus the header's length: a read-holding-registers request with length 6
    // is 12 bytes, 7 of header and 5 of PDU.
    while (!connection.pending && connection.in.size() >= kHeaderBytes) {
      const auto* header = reinterpret_cast<const uint8_t*>(connection.in.data());
      const uint16_t protocol = Word(header + 2);
      const uint16_t length = Word(header + 4);
      if (protocol != 0) return Refuse(entry, "protocol id " + std::to_string(protocol) + " is not 0 (Modbus)");
      // A length below 2 leaves no room for the unit id and a function code.
      if (length < 2 || length > kMaxLength) {
        return Refuse(entry, "length " + std::to_string(length) + " is outside 2 to " + std::to_string(kMaxLength));
      }
      // An incomplete frame waits in `in` for the next receive.
      if (connection.in.size() < 6u + length) break;
      const std::string frame = connection.in.substr(0, 6u + length);
      connection.in.erase(0, 6u + length);
      if (const std::string fault = Handle(entry->first, connection, frame, config); !fault.empty()) {
        return Refuse(entry, fault);
      }
    }
    // Whatever was answered is sent right away; a broken send closes the connection.
    if (!Flush(connection)) Close(entry);
  }

  // The transaction id and unit are echoed; the length counts the unit id and the PDU.
  static void Answer(Connection& connection, uint16_t transaction, uint8_t unit, const std::string& pdu) {
    std::string frame;
    PutWord(frame, transaction);
    PutWord(frame, 0);
    PutWord(frame, static_cast<uint16_t>(pdu.size() + 1));
    frame.push_back(static_cast<char>(unit));
    connection.out += frame + pdu;
  }

  // E.g. function 3 with code kIllegalDataAddress gives the PDU 0x83 then the code.
  static std::string ExceptionPdu(uint8_t function, ModbusException code) {
    return {static_cast<char>(function | 0x80), static_cast<char>(code)};
  }

  // Answers one request; a fault that closes the connection when its PDU
  // does not have the length its function code gives.
  std::string Handle(uint64_t id, Connection& connection, const std::string& frame, const ModbusConfig& config) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(frame.data());
    const uint16_t transaction = Word(bytes);
    const uint8_t unit = bytes[6];
    const uint8_t* pdu = bytes + kHeaderBytes;
    const size_t size = frame.size() - kHeaderBytes;
    const uint8_t function = pdu[0];
    const bool is_read = function >= kReadCoils && function <= kReadInputRegisters;
    const bool is_single_write = function == kWriteSingleCoil || function == kWriteSingleRegister;
    const bool is_multiple_write = function == kWriteMultipleCoils || function == kWriteMultipleRegisters;
    // Reads and single writes are exactly 5 PDU bytes: function, address and a count or value;
    // multiple writes are 6 bytes plus their byte count.
    if ((is_read || is_single_write) && size != 5) {
      return "function " + std::to_string(function) + " with " + std::to_string(size) + " PDU bytes, not 5";
    }
    if (is_multiple_write && (size < 6 || size != 6u + pdu[5])) {
      return "function " + std::to_string(function) + " with " + std::to_string(size) +
             " PDU bytes that do not match its byte count";
    }
    std::string answer;
    std::optional<ModbusException> refused;
    std::vector<WriteRequest> requests;
    std::vector<std::pair<size_t, size_t>> targets;  // unit index and point of each request
    // Taken under the same lock as the plan, so the callbacks carry the map their indexes belong
    // to.
    uint64_t generation;
    {
      std::lock_guard lock(mutex_);
      generation = generation_;
      const UnitMap* map = map_.Find(unit);
      if (map == nullptr) {
        // An unknown unit id means no line behind this gateway path.
        refused = ModbusException::kGatewayPathUnavailable;
      } else if (is_read) {
        refused = Read(*map, function, Word(pdu + 1), Word(pdu + 3), answer);
      } else if (is_single_write || is_multiple_write) {
        refused = PlanWrite(*map, function, pdu, size, config, requests, targets, answer);
      } else {
        refused = ModbusException::kIllegalFunction;
      }
    }
    if (refused) {
      Answer(connection, transaction, unit, ExceptionPdu(function, *refused));
      return "";
    }
    if (is_read) {
      Answer(connection, transaction, unit, answer);
      return "";
    }
    // The plan holds at least one request, and pending is set before any host_.Write, so a
    // completion posted at once still finds it.
    PendingWrite pending;
    pending.transaction = transaction;
    pending.unit = unit;
    pending.answer = answer;
    pending.outstanding = requests.size();
    connection.pending = pending;
    for (size_t i = 0; i < requests.size(); ++i) {
      const auto [unit_index, point] = targets[i];
      const double number = requests[i].number;
      // Written and Post each take their own lock, so the callback may run on any thread.
      host_.Write(std::move(requests[i]),
                  [this, id, generation, unit_index = unit_index, point = point, number](const WriteResult& result) {
                    if (result.outcome == WriteOutcome::kDone) Written(generation, unit_index, point, number);
                    Post({id, result.outcome, result.unanswered});
                  });
    }
    return "";
  }

  // The answer to a read, or why it is refused; under mutex_.
  std::optional<ModbusException> Read(const UnitMap& map, uint8_t function, uint16_t first, uint16_t count,
                                      std::string& answer) const {
    const bool bits = function == kReadCoils || function == kReadDiscreteInputs;
    // At most 2000 bits or 125 registers per read; a count of 0 is refused too.
    if (count < 1 || count > (bits ? 2000 : 125)) return ModbusException::kIllegalDataValue;
    // The range may end at address 65535 but not go past it.
    if (uint32_t{first} + count > 65536) return ModbusException::kIllegalDataAddress;
    const UnitPoints& unit = units_[static_cast<size_t>(map_.by_unit[map.unit])];
    answer.push_back(static_cast<char>(function));
    if (bits) {
      // Coils pack least significant bit first: coil first+i is bit i%8 of byte i/8, so 10 coils
      // take 2 bytes.
      std::string packed((count + 7) / 8, '\0');
      for (uint32_t i = 0; i < count; ++i) {
        const auto found = map.coils.find(static_cast<uint16_t>(first + i));
        // One unmapped address or one point without a good value refuses the whole read.
        if (found == map.coils.end()) return ModbusException::kIllegalDataAddress;
        const Cell& cell = unit.cells[found->second];
        if (!cell.good) return ModbusException::kGatewayTargetFailedToRespond;
        if ((cell.raw & 1) != 0) packed[i / 8] = static_cast<char>(packed[i / 8] | (1 << (i % 8)));
      }
      answer.push_back(static_cast<char>(packed.size()));
      answer += packed;
      return std::nullopt;
    }
    // At most 125 registers, so the byte count is at most 250 and fits its byte.
    answer.push_back(static_cast<char>(2 * count));
    for (uint32_t i = 0; i < count; ++i) {
      // A read may start at the second register of a 32-bit point; it gets that half alone.
      const auto found = map.registers.find(static_cast<uint16_t>(first + i));
      if (found == map.registers.end()) return ModbusException::kIllegalDataAddress;
      const PointConfig& point = unit.points[found->second.point];
      const Cell& cell = unit.cells[found->second.point];
      if (!cell.good) return ModbusException::kGatewayTargetFailedToRespond;
      PutWord(answer, RegisterValue(point.point.type, point.point.word_order, cell.raw, found->second.part));
    }
    return std::nullopt;
  }

  // The gateway writes a request asks for, one per point, or why it is
  // refused before anything is written; under mutex_.
  std::optional<ModbusException> PlanWrite(const UnitMap& map, uint8_t function, const uint8_t* pdu, size_t size,
                                           const ModbusConfig& config, std::vector<WriteRequest>& requests,
                                           std::vector<std::pair<size_t, size_t>>& targets, std::string& answer) const {
    const uint16_t first = Word(pdu + 1);
    const bool coils = function == kWriteSingleCoil || function == kWriteMultipleCoils;
    const bool single = function == kWriteSingleCoil || function == kWriteSingleRegister;
    const uint16_t count = single ? 1 : Word(pdu + 3);
    if (single) {
      // A single write's answer echoes its request PDU.
      answer.assign(reinterpret_cast<const char*>(pdu), size);
      // A coil accepts only 0xff00 for on and 0x0000 for off.
      if (function == kWriteSingleCoil && Word(pdu + 3) != 0xff00 && Word(pdu + 3) != 0) {
        return ModbusException::kIllegalDataValue;
      }
    } else {
      const size_t byte_count = pdu[5];
      const size_t needed = coils ? (count + 7u) / 8u : 2u * count;
      // At most 1968 coils or 123 registers, and the byte count must fit the count: 10 coils need
      // 2 bytes, 3 registers 6.
      if (count < 1 || count > (coils ? 1968 : 123) || byte_count != needed) return ModbusException::kIllegalDataValue;
      // A multiple write's answer is its function, first address and count.
      answer.assign(reinterpret_cast<const char*>(pdu), 5);
    }
    if (uint32_t{first} + count > 65536) return ModbusException::kIllegalDataAddress;
    // With writes off every write is refused as an illegal address, before any point is looked at.
    if (!config.writes) return ModbusException::kIllegalDataAddress;
    const size_t unit_index = static_cast<size_t>(map_.by_unit[map.unit]);
    const UnitPoints& unit = units_[unit_index];
    const uint8_t* values = single ? pdu + 3 : pdu + 6;
    for (uint32_t i = 0; i < count;) {
      const auto address = static_cast<uint16_t>(first + i);
      size_t index;
      double number;
      uint32_t taken = 1;
      if (coils) {
        const auto found = map.coils.find(address);
        if (found == map.coils.end()) return ModbusException::kIllegalDataAddress;
        index = found->second;
        // In a multiple-coil write, coil first+i is bit i%8 of value byte i/8.
        number = single ? (Word(values) == 0xff00 ? 1 : 0) : ((values[i / 8] >> (i % 8)) & 1);
      } else {
        const auto found = map.registers.find(address);
        if (found == map.registers.end()) return ModbusException::kIllegalDataAddress;
        index = found->second.point;
        const PointConfig& point = unit.points[index];
        taken = static_cast<uint32_t>(RegisterCount(point.point.type));
        // A 32-bit point is written whole: both its registers, in this request.
        if (found->second.part != 0 || i + taken > count) {
          if (!point.writable) return ModbusException::kIllegalDataAddress;
          return ModbusException::kIllegalDataValue;
        }
        uint16_t words[2] = {Word(values + 2 * i), taken == 2 ? Word(values + 2 * i + 2) : uint16_t{0}};
        const auto converted = NumberFromRegisters(point.point.type, point.point.word_order, words);
        if (!converted) return ModbusException::kIllegalDataValue;
        number = *converted;
      }
      const PointConfig& point = unit.points[index];
      if (!point.writable) return ModbusException::kIllegalDataAddress;
      // The number is checked against the point's type before anything is written.
      if (!host::InRange(point.point.type, number)) return ModbusException::kIllegalDataValue;
      WriteRequest request;
      request.line = map.line_name;
      request.point = point.name;
      request.number = number;
      requests.push_back(std::move(request));
      // targets runs parallel to requests and gives each write's unit and point for Written.
      targets.emplace_back(unit_index, index);
      // A 32-bit point takes two addresses, so the next point starts two registers on.
      i += taken;
    }
    return std::nullopt;
  }

  // A write the PLC took shows at once in reads, before the line reads it back.
  void Written(uint64_t generation, size_t unit_index, size_t point, double number) {
    std::lock_guard lock(mutex_);
    if (generation != generation_) return;
    UnitPoints& unit = units_[unit_index];
    unit.cells[point].raw = RawOf(unit.points[point].point.type, number);
  }

  // The queue is swapped out so done_mutex_ is held only briefly while completions are handled.
  void TakeCompletions(const ModbusConfig& config) {
    std::deque<Completion> done;
    {
      std::lock_guard lock(done_mutex_);
      done.swap(done_);
    }
    for (const Completion& completion : done) {
      const auto found = connections_.find(completion.connection);
      // The client left before its write was done.
      if (found == connections_.end() || !found->second.pending) continue;
      PendingWrite& pending = *found->second.pending;
      if (completion.outcome != WriteOutcome::kDone && !pending.failure) {
        // The first failed point decides the exception; later failures do not replace it.
        pending.failure =
            completion.unanswered ? ModbusException::kGatewayTargetFailedToRespond : ExceptionFor(completion.outcome);
      }
      if (--pending.outstanding > 0) continue;
      const auto function = static_cast<uint8_t>(pending.answer[0]);
      Answer(found->second, pending.transaction, pending.unit,
             pending.failure ? ExceptionPdu(function, *pending.failure) : pending.answer);
      found->second.pending.reset();
      // Answered requests restart the idle timeout, and Serve goes on with requests the client
      // sent while it waited.
      found->second.last = Clock::now();
      Serve(found, config);
    }
  }

  OutputHost& host_;
  const int wake_fd_;
  // Written by Start, PrepareReload and Reload; Run works on its own copy.
  std::optional<ModbusConfig> config_;  // of the server that runs
  std::thread thread_;
  // Set by StopServer and read by the loop thread on each turn.
  std::atomic<bool> stopping_{false};

  // Held by the loop for requests and by OnPoint, Reload and the write callbacks from their own
  // threads.
  mutable std::mutex mutex_;  // guards map_, units_, by_line_ and generation_
  ModbusMap map_;
  std::vector<UnitPoints> units_;  // by the index in map_.units
  std::unordered_map<std::string, size_t> by_line_;
  uint64_t generation_ = 0;  // of the map

  std::mutex done_mutex_;
  std::deque<Completion> done_;

  mutable std::mutex peers_mutex_;
  std::map<uint64_t, std::string> peers_;  // the connections' peers, for Links() from other threads

  // The loop's own.
  std::map<uint64_t, Connection> connections_;
  uint64_t next_id_ = 1;
  std::set<std::string> refused_;
  std::set<std::string> crowded_;
  std::set<std::string> malformed_;
};

std::unique_ptr<Output> MakeModbusOutput(OutputHost& host) { return std::make_unique<ModbusOutput>(host); }

}  // namespace

// Registers the Modbus server as an output kind named "modbus" with its factory.
const OutputKind kModbusOutput = {"modbus", MakeModbusOutput};

}  // namespace tavro::gateway
