#include "host/device_server.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "host/telnet.h"
#include "line/host_port.h"

namespace tavro::host {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kRawScheme[] = "tcp://";
constexpr char kRfc2217Scheme[] = "rfc2217://";

// A peer that stops acknowledging is given up after about 25 s: idle 10 s,
// then three probes 5 s apart; data left unacknowledged as long fails too.
constexpr int kKeepIdleS = 10;
constexpr int kKeepIntervalS = 5;
constexpr int kKeepProbes = 3;
constexpr unsigned kUserTimeoutMs = 25000;

// Beyond this much waiting in one direction the relay stops reading the
// other side, so that a flooding peer cannot fill the memory.
constexpr size_t kBacklogLimit = 64 * 1024;

// How long closing a line waits for the server to close its side.
constexpr std::chrono::milliseconds kCloseWait{1000};

bool StartsWith(std::string_view text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

Error Unavailable(const std::string& port, const std::string& cause) {
  return Error{Reason::kPortUnavailable, "cannot open port " + port + ": " + cause, {}};
}

struct ServerName {
  bool rfc2217 = false;
  line::HostPort where;
  std::string shown;  // HOST:PORT as given
};

Result<ServerName> ParseName(const std::string& port) {
  ServerName name;
  name.rfc2217 = StartsWith(port, kRfc2217Scheme);
  const std::string rest = port.substr(name.rfc2217 ? sizeof kRfc2217Scheme - 1 : sizeof kRawScheme - 1);
  std::string why;
  const auto where = line::SplitHostPort(rest, &why);
  if (!where || where->port == 0) {
    return Error{Reason::kSetup,
                 "port " + port + ": " + (where ? "port 0 cannot be connected to" : why) +
                     " (a device server is named tcp://HOST:PORT or rfc2217://HOST:PORT)",
                 {}};
  }
  name.where = *where;
  name.shown = rest;
  return name;
}

std::string PeerText(const sockaddr* address, socklen_t length) {
  char host[NI_MAXHOST] = {};
  char service[NI_MAXSERV] = {};
  if (getnameinfo(address, length, host, sizeof host, service, sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return "?";
  }
  return line::JoinHostPort(host, static_cast<uint16_t>(std::atoi(service)));
}

void TuneSocket(int fd) {
  const int on = 1;
  // Telegrams are short and each waits for its answer: no coalescing.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepIdleS, sizeof kKeepIdleS);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepIntervalS, sizeof kKeepIntervalS);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepProbes, sizeof kKeepProbes);
  setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &kUserTimeoutMs, sizeof kUserTimeoutMs);
}

int MillisLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, INT32_MAX));
}

// One address in turn; the socket, or -1 with errno set (ETIMEDOUT when the
// deadline passed).
int ConnectOne(const addrinfo& address, Clock::time_point deadline) {
  const int fd = socket(address.ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (connect(fd, address.ai_addr, address.ai_addrlen) == 0) return fd;
  if (errno != EINPROGRESS) {
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  pollfd entry{fd, POLLOUT, 0};
  int ready;
  do {
    ready = poll(&entry, 1, MillisLeft(deadline));
  } while (ready < 0 && errno == EINTR);
  int error = ETIMEDOUT;
  if (ready > 0) {
    socklen_t length = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
  }
  if (error == 0) return fd;
  close(fd);
  errno = error;
  return -1;
}

Result<int> Connect(const std::string& port, const ServerName& name, std::chrono::milliseconds timeout,
                    std::string* peer) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(name.where.port);
  if (const int code = getaddrinfo(name.where.host.c_str(), service.c_str(), &hints, &found); code != 0) {
    return Unavailable(port, "cannot resolve " + name.where.host + ": " + gai_strerror(code));
  }
  const auto deadline = Clock::now() + timeout;
  int first_error = 0;
  int fd = -1;
  for (const addrinfo* address = found; address != nullptr && fd < 0; address = address->ai_next) {
    fd = ConnectOne(*address, deadline);
    if (fd >= 0) {
      *peer = PeerText(address->ai_addr, address->ai_addrlen);
    } else if (first_error == 0 || first_error == ETIMEDOUT) {
      first_error = errno;
    }
  }
  freeaddrinfo(found);
  if (fd >= 0) {
    TuneSocket(fd);
    return fd;
  }
  if (first_error == ECONNREFUSED) return Unavailable(port, "connection refused by " + name.shown);
  if (first_error == ETIMEDOUT) {
    return Unavailable(port, "no answer from " + name.shown + " within " + std::to_string(timeout.count()) +
                                 " ms (LineConfig::connect_timeout)");
  }
  return Unavailable(port, "cannot connect to " + name.shown + ": " + std::strerror(first_error));
}

}  // namespace

// A relayed line. Until it is added to the loop the opening thread owns the
// descriptors and the Telnet state; from then on the loop thread does, until
// it has detached the line again.
struct RelayState {
  ServerName name;
  std::string address;  // connected to, numeric
  std::string pty_path;
  int socket = -1;
  int master = -1;
  int keepalive = -1;  // the slave, held so that the pseudo-terminal stays up between the driver's opens
  uint64_t id = 0;
  const void* loop = nullptr;  // the loop that serves it

  telnet::Decoder decoder;
  std::set<std::pair<uint8_t, uint8_t>> sent;  // negotiations sent, each once
  bool com_port_agreed = false;
  std::vector<uint8_t> to_net;
  std::vector<uint8_t> to_pty;
  uint32_t socket_interest = 0;
  uint32_t master_interest = 0;

  std::atomic<bool> lost{false};
  mutable std::mutex mutex;  // guards what other threads read
  std::string lost_cause;
  bool com_port_refused = false;
  std::optional<uint32_t> baud;
  std::optional<uint8_t> data_size, parity, stop_size;
  std::string signature;
  bool detached = false;

  ~RelayState() { CloseAll(); }

  void CloseAll() {
    for (int* fd : {&socket, &master, &keepalive}) {
      if (*fd >= 0) close(*fd);
      *fd = -1;
    }
  }

  void Negotiate(uint8_t verb, uint8_t option) {
    if (!sent.insert({verb, option}).second) return;
    telnet::AppendNegotiation(to_net, verb, option);
  }

  // The server's side of a negotiation, answered so that each option
  // settles: binary transfer and no go-aheads both ways, the COM-PORT-OPTION
  // on our side, nothing else (an echoing server would send our telegrams back).
  void Answer(const telnet::Command& command) {
    using namespace telnet;
    const uint8_t option = command.option;
    const bool wanted_from_server = option == kBinary || option == kSuppressGoAhead;
    const bool offered_by_us = wanted_from_server || option == kComPort;
    switch (command.verb) {
      case kWill:
        Negotiate(wanted_from_server ? kDo : kDont, option);
        break;
      case kWont:
        Negotiate(kDont, option);
        break;
      case kDo:
        if (option == kComPort) com_port_agreed = true;
        Negotiate(offered_by_us ? kWill : kWont, option);
        break;
      case kDont:
        if (option == kComPort) {
          std::lock_guard lock(mutex);
          com_port_refused = true;
        }
        Negotiate(kWont, option);
        break;
      case kSb:
        if (option == kComPort) Confirmed(command.payload);
        break;
      default:
        break;
    }
  }

  void Confirmed(const std::vector<uint8_t>& payload) {
    if (payload.empty()) return;
    const uint8_t code = payload[0];
    const std::vector<uint8_t> value(payload.begin() + 1, payload.end());
    std::lock_guard lock(mutex);
    if (code == telnet::kServerOffset + telnet::kSignature && !value.empty()) {
      signature.assign(value.begin(), value.end());
    } else if (code == telnet::kServerOffset + telnet::kSetBaud && value.size() == 4) {
      baud = uint32_t{value[0]} << 24 | uint32_t{value[1]} << 16 | uint32_t{value[2]} << 8 | value[3];
    } else if (code == telnet::kServerOffset + telnet::kSetDataSize && value.size() == 1) {
      data_size = value[0];
    } else if (code == telnet::kServerOffset + telnet::kSetParity && value.size() == 1) {
      parity = value[0];
    } else if (code == telnet::kServerOffset + telnet::kSetStopSize && value.size() == 1) {
      stop_size = value[0];
    }
  }

  bool AllConfirmed() const {
    std::lock_guard lock(mutex);
    return baud && data_size && parity && stop_size;
  }

  // Bytes from the server: data for the driver, commands answered.
  void FromServer(const uint8_t* bytes, size_t count) {
    if (!name.rfc2217) {
      to_pty.insert(to_pty.end(), bytes, bytes + count);
      return;
    }
    std::vector<telnet::Command> commands;
    decoder.Feed(bytes, count, to_pty, commands);
    for (const telnet::Command& command : commands) Answer(command);
  }

  void ToServer(const uint8_t* bytes, size_t count) {
    if (name.rfc2217) {
      telnet::AppendEscaped(to_net, bytes, count);
    } else {
      to_net.insert(to_net.end(), bytes, bytes + count);
    }
  }

  void Lose(const std::string& cause) {
    {
      std::lock_guard lock(mutex);
      if (lost_cause.empty()) lost_cause = cause;
    }
    lost = true;
  }
};

namespace {

void SendSettings(RelayState& relay, const SerialSettings& settings) {
  using namespace telnet;
  const uint32_t baud = settings.baud;
  AppendComPort(relay.to_net, kSetBaud,
                {static_cast<uint8_t>(baud >> 24), static_cast<uint8_t>(baud >> 16), static_cast<uint8_t>(baud >> 8),
                 static_cast<uint8_t>(baud)});
  AppendComPort(relay.to_net, kSetDataSize, {static_cast<uint8_t>(settings.data_bits)});
  // RFC 2217 numbers parity NONE 1, ODD 2, EVEN 3, MARK 4, SPACE 5: Parity's order plus one.
  AppendComPort(relay.to_net, kSetParity, {static_cast<uint8_t>(static_cast<int>(settings.parity) + 1)});
  const uint8_t stop = settings.stop_bits == StopBits::kOne ? 1 : settings.stop_bits == StopBits::kTwo ? 2 : 3;
  AppendComPort(relay.to_net, kSetStopSize, {stop});
  // A port that opens raises DTR and RTS; the server's does the same on our word.
  AppendComPort(relay.to_net, kSetControl, {kDtrOn});
  AppendComPort(relay.to_net, kSetControl, {kRtsOn});
  AppendComPort(relay.to_net, kSignature, {});
}

// Sends what is waiting and reads what comes, for at most until `deadline`;
// false when the connection ended.
bool Exchange(RelayState& relay, Clock::time_point deadline) {
  while (!relay.to_net.empty()) {
    const ssize_t n = send(relay.socket, relay.to_net.data(), relay.to_net.size(), MSG_NOSIGNAL);
    if (n > 0) {
      relay.to_net.erase(relay.to_net.begin(), relay.to_net.begin() + n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd entry{relay.socket, POLLOUT, 0};
      if (poll(&entry, 1, MillisLeft(deadline)) <= 0) return true;
      continue;
    }
    return false;
  }
  pollfd entry{relay.socket, POLLIN, 0};
  if (poll(&entry, 1, MillisLeft(deadline)) <= 0) return true;
  uint8_t bytes[512];
  const ssize_t n = recv(relay.socket, bytes, sizeof bytes, 0);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return false;
  if (n > 0) relay.FromServer(bytes, static_cast<size_t>(n));
  return true;
}

// The Telnet options, then the line settings once the server has taken the
// COM-PORT-OPTION; waits for its confirmations until `deadline`.
Status SetUpRfc2217(const std::string& port, RelayState& relay, const SerialSettings& settings,
                    std::chrono::milliseconds timeout) {
  using namespace telnet;
  const auto deadline = Clock::now() + timeout;
  relay.Negotiate(kWill, kComPort);
  relay.Negotiate(kWill, kBinary);
  relay.Negotiate(kDo, kBinary);
  relay.Negotiate(kWill, kSuppressGoAhead);
  relay.Negotiate(kDo, kSuppressGoAhead);
  bool settings_sent = false;
  while (Clock::now() < deadline) {
    if (!Exchange(relay, deadline)) {
      return Unavailable(port, "the connection to " + relay.name.shown + " ended during the RFC 2217 negotiation");
    }
    {
      std::lock_guard lock(relay.mutex);
      if (relay.com_port_refused) {
        return Unavailable(port, relay.name.shown +
                                     " refused the COM-PORT-OPTION (RFC 2217); is it a raw TCP port (tcp://) or "
                                     "a telnet port without RFC 2217?");
      }
    }
    if (relay.com_port_agreed && !settings_sent) {
      SendSettings(relay, settings);
      settings_sent = true;
    }
    if (settings_sent && relay.to_net.empty() && relay.AllConfirmed()) return {};
  }
  if (!relay.com_port_agreed) {
    return Unavailable(port, "no RFC 2217 negotiation from " + relay.name.shown + " within " +
                                 std::to_string(timeout.count()) + " ms (a raw TCP port? name it tcp://)");
  }
  return {};  // a server that confirms nothing still carries the line
}

Result<std::string> MakePty(RelayState& relay) {
  relay.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  char name[128] = {};
  if (relay.master < 0 || grantpt(relay.master) != 0 || unlockpt(relay.master) != 0 ||
      ptsname_r(relay.master, name, sizeof name) != 0) {
    return Error{Reason::kPortUnavailable, std::string("cannot make a pseudo-terminal: ") + std::strerror(errno), {}};
  }
  relay.keepalive = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios raw{};
  if (relay.keepalive < 0 || tcgetattr(relay.keepalive, &raw) != 0) {
    return Error{Reason::kPortUnavailable, std::string("cannot open ") + name + ": " + std::strerror(errno), {}};
  }
  cfmakeraw(&raw);
  tcsetattr(relay.keepalive, TCSANOW, &raw);
  // Packet mode: the driver's flushes of its port reach the relay as purges.
  const int on = 1;
  ioctl(relay.master, TIOCPKT, &on);
  fcntl(relay.master, F_SETFL, fcntl(relay.master, F_GETFL) | O_NONBLOCK);
  return std::string(name);
}

// The one loop thread of the process. It is made on first use and never
// ends: it waits in epoll_wait while no line needs it.
class RelayLoop {
 public:
  // A child of fork() has no loop thread, and the loop's mutex may have been
  // held by a thread that did not come along: the child makes its own loop
  // when it needs one, and the lines it inherited are not that loop's.
  static RelayLoop& Get() {
    static std::once_flag registered;
    std::call_once(registered, [] {
      pthread_atfork(nullptr, nullptr, [] {
        making_ = new std::mutex;
        current_ = nullptr;
      });
    });
    if (RelayLoop* loop = current_.load()) return *loop;
    std::lock_guard lock(*making_);
    if (current_.load() == nullptr) current_ = new RelayLoop;
    return *current_.load();
  }

  void Add(std::shared_ptr<RelayState> relay) {
    std::lock_guard lock(mutex_);
    relay->loop = this;
    relay->id = ++last_id_;
    adds_.push_back(std::move(relay));
    Wake();
  }

  // Returns once the loop has let go of the line; false for a line this
  // loop never served (inherited through fork(): its connection is the
  // parent's).
  bool Remove(const std::shared_ptr<RelayState>& relay) {
    if (relay->loop != this) return false;
    std::unique_lock lock(mutex_);
    removes_.push_back(relay);
    Wake();
    done_.wait(lock, [&] { return relay->detached; });
    return true;
  }

 private:
  RelayLoop() {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epoll_ < 0 || wake_ < 0) {
      std::perror("tavro::host: the device-server relay cannot start");
      std::abort();
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = 0;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &event);
    std::thread([this] { Run(); }).detach();
  }

  void Wake() {
    const uint64_t one = 1;
    if (write(wake_, &one, sizeof one) < 0) {
      // Full only after 2^64 - 1 wake-ups; the loop is awake then anyway.
    }
  }

  static uint64_t Key(const RelayState& relay, bool socket) { return relay.id << 1 | (socket ? 1 : 0); }

  void Watch(RelayState& relay) {
    if (relay.lost) return;
    const uint32_t socket_interest =
        (relay.to_pty.size() < kBacklogLimit ? EPOLLIN : 0u) | (relay.to_net.empty() ? 0u : EPOLLOUT);
    const uint32_t master_interest =
        (relay.to_net.size() < kBacklogLimit ? EPOLLIN : 0u) | (relay.to_pty.empty() ? 0u : EPOLLOUT);
    if (socket_interest != relay.socket_interest) {
      epoll_event event{socket_interest, {}};
      event.data.u64 = Key(relay, true);
      epoll_ctl(epoll_, EPOLL_CTL_MOD, relay.socket, &event);
      relay.socket_interest = socket_interest;
    }
    if (master_interest != relay.master_interest) {
      epoll_event event{master_interest, {}};
      event.data.u64 = Key(relay, false);
      epoll_ctl(epoll_, EPOLL_CTL_MOD, relay.master, &event);
      relay.master_interest = master_interest;
    }
  }

  void Attach(const std::shared_ptr<RelayState>& relay) {
    relays_[relay->id] = relay;
    epoll_event event{EPOLLIN, {}};
    event.data.u64 = Key(*relay, true);
    epoll_ctl(epoll_, EPOLL_CTL_ADD, relay->socket, &event);
    event.data.u64 = Key(*relay, false);
    epoll_ctl(epoll_, EPOLL_CTL_ADD, relay->master, &event);
    relay->socket_interest = relay->master_interest = EPOLLIN;
    // What came with the negotiation, and what is left of it to send.
    Flush(*relay);
    Watch(*relay);
  }

  void Detach(RelayState& relay) {
    if (!relay.lost && relay.name.rfc2217) {
      // A port that closes drops DTR and RTS: a last word, not waited for.
      telnet::AppendComPort(relay.to_net, telnet::kSetControl, {telnet::kDtrOff});
      telnet::AppendComPort(relay.to_net, telnet::kSetControl, {telnet::kRtsOff});
      SendToServer(relay);
    }
    if (!relay.lost) Unwatch(relay);
    relays_.erase(relay.id);
  }

  void Unwatch(RelayState& relay) {
    epoll_ctl(epoll_, EPOLL_CTL_DEL, relay.socket, nullptr);
    epoll_ctl(epoll_, EPOLL_CTL_DEL, relay.master, nullptr);
  }

  // The connection ended: the pseudo-terminal is hung up so that the
  // driver's next read or write fails at once, as on an unplugged port.
  void Lose(RelayState& relay, const std::string& cause) {
    if (relay.lost) return;
    Unwatch(relay);
    relay.Lose(cause);
    relay.CloseAll();
  }

  void SendToServer(RelayState& relay) {
    while (!relay.to_net.empty()) {
      const ssize_t n = send(relay.socket, relay.to_net.data(), relay.to_net.size(), MSG_NOSIGNAL);
      if (n > 0) {
        relay.to_net.erase(relay.to_net.begin(), relay.to_net.begin() + n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && errno == EAGAIN) {
        return;
      } else {
        Lose(relay, "the connection to " + relay.name.shown + " failed: " + std::strerror(errno));
        return;
      }
    }
  }

  void SendToPty(RelayState& relay) {
    while (!relay.to_pty.empty()) {
      const ssize_t n = write(relay.master, relay.to_pty.data(), relay.to_pty.size());
      if (n > 0) {
        relay.to_pty.erase(relay.to_pty.begin(), relay.to_pty.begin() + n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        return;  // EAGAIN: the driver's side is full; nothing else can fail while the slave is held
      }
    }
  }

  void Flush(RelayState& relay) {
    SendToServer(relay);
    if (!relay.lost) SendToPty(relay);
  }

  void FromServer(RelayState& relay) {
    uint8_t bytes[4096];
    const ssize_t n = recv(relay.socket, bytes, sizeof bytes, 0);
    if (n > 0) {
      relay.FromServer(bytes, static_cast<size_t>(n));
    } else if (n == 0) {
      Lose(relay, "connection closed by " + relay.name.shown);
    } else if (errno != EAGAIN && errno != EINTR) {
      Lose(relay, "the connection to " + relay.name.shown + " failed: " + std::strerror(errno));
    }
  }

  void FromDriver(RelayState& relay) {
    uint8_t bytes[4097];
    const ssize_t n = read(relay.master, bytes, sizeof bytes);
    if (n <= 0) return;
    if (bytes[0] == TIOCPKT_DATA) {
      relay.ToServer(bytes + 1, static_cast<size_t>(n - 1));
      return;
    }
    if (bytes[0] & TIOCPKT_FLUSHREAD) {
      // The driver threw its input away: what was still on its way to it
      // goes too, and so does what the server holds for it.
      relay.to_pty.clear();
      if (relay.name.rfc2217) telnet::AppendComPort(relay.to_net, telnet::kPurgeData, {telnet::kPurgeReceived});
    }
    if ((bytes[0] & TIOCPKT_FLUSHWRITE) && relay.name.rfc2217) {
      telnet::AppendComPort(relay.to_net, telnet::kPurgeData, {telnet::kPurgeToSend});
    }
  }

  void Serve(uint64_t key, uint32_t events) {
    const auto found = relays_.find(key >> 1);
    if (found == relays_.end()) return;
    RelayState& relay = *found->second;
    if (relay.lost) return;
    if (key & 1) {
      if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) FromServer(relay);
    } else if (events & EPOLLIN) {
      FromDriver(relay);
    }
    if (!relay.lost) Flush(relay);
    Watch(relay);
  }

  void TakeRequests() {
    uint64_t count;
    if (read(wake_, &count, sizeof count) < 0) {
      // Nothing to take: another wake-up got there first.
    }
    std::lock_guard lock(mutex_);
    for (auto& relay : adds_) Attach(relay);
    adds_.clear();
    for (auto& relay : removes_) {
      Detach(*relay);
      relay->detached = true;
    }
    if (!removes_.empty()) done_.notify_all();
    removes_.clear();
  }

  void Run() {
    epoll_event events[64];
    for (;;) {
      const int ready = epoll_wait(epoll_, events, 64, -1);
      for (int i = 0; i < ready; ++i) {
        if (events[i].data.u64 == 0) {
          TakeRequests();
        } else {
          Serve(events[i].data.u64, events[i].events);
        }
      }
    }
  }

  static inline std::atomic<RelayLoop*> current_{nullptr};
  static inline std::mutex* making_ = new std::mutex;

  int epoll_ = -1;
  int wake_ = -1;
  std::mutex mutex_;
  std::condition_variable done_;
  uint64_t last_id_ = 0;
  std::vector<std::shared_ptr<RelayState>> adds_;
  std::vector<std::shared_ptr<RelayState>> removes_;
  std::map<uint64_t, std::shared_ptr<RelayState>> relays_;  // the loop thread's alone
};

const char* ParityLetter(uint8_t code) {
  switch (code) {
    case 1:
      return "N";
    case 2:
      return "O";
    case 3:
      return "E";
    case 4:
      return "M";
    case 5:
      return "S";
    default:
      return "?";
  }
}

const char* StopText(uint8_t code) { return code == 1 ? "1" : code == 2 ? "2" : code == 3 ? "1.5" : "?"; }

}  // namespace

bool IsDeviceServerPort(std::string_view port) {
  return StartsWith(port, kRawScheme) || StartsWith(port, kRfc2217Scheme);
}

std::string DeviceServerText(const DeviceServer& server) {
  if (!server.rfc2217) return server.address + ", raw TCP (line settings set on the server)";
  std::string text = server.address + ", RFC 2217, ";
  text += server.confirmed.empty() ? "no line settings confirmed" : "confirmed " + server.confirmed;
  if (!server.signature.empty()) text += ", signature " + server.signature;
  return text;
}

Result<std::unique_ptr<RelayedPort>> RelayedPort::Open(const std::string& port, const SerialSettings& settings,
                                                       std::chrono::milliseconds connect_timeout) {
  auto name = ParseName(port);
  if (!name) return name.error();
  auto relay = std::make_shared<RelayState>();
  relay->name = *name;
  auto socket = Connect(port, *name, connect_timeout, &relay->address);
  if (!socket) return socket.error();
  relay->socket = *socket;
  if (relay->name.rfc2217) {
    if (Status ready = SetUpRfc2217(port, *relay, settings, connect_timeout); !ready) return ready.error();
  }
  auto path = MakePty(*relay);
  if (!path) return path.error();
  relay->pty_path = *path;
  RelayLoop::Get().Add(relay);
  return std::unique_ptr<RelayedPort>(new RelayedPort(std::move(relay)));
}

RelayedPort::~RelayedPort() {
  if (!RelayLoop::Get().Remove(state_)) return;
  RelayState& relay = *state_;
  if (relay.lost || relay.socket < 0) return;
  // A server serves one client: it takes the next only once it has closed
  // its side of this connection. Waiting for that here lets a line that is
  // opened again at once find the server ready.
  shutdown(relay.socket, SHUT_WR);
  const auto deadline = Clock::now() + kCloseWait;
  uint8_t bytes[512];
  for (;;) {
    pollfd entry{relay.socket, POLLIN, 0};
    if (poll(&entry, 1, MillisLeft(deadline)) <= 0) break;
    const ssize_t n = recv(relay.socket, bytes, sizeof bytes, 0);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) break;
  }
}

const std::string& RelayedPort::pty_path() const { return state_->pty_path; }

bool RelayedPort::lost() const { return state_->lost; }

std::string RelayedPort::lost_cause() const {
  std::lock_guard lock(state_->mutex);
  return state_->lost_cause;
}

DeviceServer RelayedPort::Info() const {
  const RelayState& relay = *state_;
  DeviceServer info;
  info.address = relay.address;
  info.rfc2217 = relay.name.rfc2217;
  std::lock_guard lock(relay.mutex);
  info.signature = relay.signature;
  if (relay.baud || relay.data_size || relay.parity || relay.stop_size) {
    info.confirmed = (relay.baud ? std::to_string(*relay.baud) : std::string("?")) + " " +
                     (relay.data_size ? std::to_string(*relay.data_size) : std::string("?")) +
                     ParityLetter(relay.parity.value_or(0)) + StopText(relay.stop_size.value_or(0));
  }
  return info;
}

}  // namespace tavro::host
