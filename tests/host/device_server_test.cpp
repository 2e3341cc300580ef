// Lines through serial device servers: the simulator's own TCP listener
// (tavro-sim --listen), a server that takes the telegrams and never answers,
// and Debian's ser2net in raw and RFC 2217 mode with the simulator's
// pseudo-terminal as its serial side. Reads and writes of every kind, the
// settings an RFC 2217 line puts on the server's device, refused and lost
// connections, and many lines on the one relay thread.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <tavro/host.hpp>
#include <termios.h>
#include <unistd.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/host/plc_on_pty.h"
#include "testsupport/ser2net.h"
#include "testsupport/tool_run.h"
#include "host/telnet.h"
#include "testsupport/in_child.h"

namespace tavro::test {
namespace {

using namespace std::chrono_literals;
using host::Model;
using host::Point;
using host::Reason;
using host::Type;
using host::WordOrder;

constexpr Model kModels[] = {Model::kPs32, Model::kPs306};

uint16_t Word(sim::Simulator& plc, const std::string& operand) { return plc.Operand(operand).value_or(0xDEAD); }

void Set(sim::Simulator& plc, const std::string& assignment) {
  std::string error;
  ASSERT_TRUE(plc.SetOperand(assignment, &error)) << error;
}

// The simulated PLC serving raw TCP on `host`, on a port the system picks.
std::unique_ptr<sim::Simulator> ListeningPlc(Model model, const std::string& host = "127.0.0.1") {
  sim::Options options;
  options.model = SimModel(model);
  options.listen = host + ":0";
  auto plc = std::make_unique<sim::Simulator>(options);
  std::string error;
  if (!plc->Start(&error)) {
    ADD_FAILURE() << "simulator: " << error;
    return nullptr;
  }
  return plc;
}

host::LineConfig ConfigFor(const std::string& port, Model model, std::chrono::milliseconds timeout = 200ms) {
  host::LineConfig config;
  config.port = port;
  config.model = model;
  config.timeout = timeout;
  config.module_path = ModulePath();
  return config;
}

std::string Message(const host::Status& status) { return status.ok() ? "" : status.error().message; }

// Every kind of command the library has, each checked against the PLC's
// memory. Words and bytes of 0xFF are Telnet's IAC: they must pass both ways.
void EveryKindOfReadAndWrite(host::Line& line, sim::Simulator& plc) {
  Set(plc, "MW12=0xFFFF");
  Set(plc, "MB3.8=200");
  EXPECT_EQ(line.Read("MW12").value_or(-1), 0xFFFF);
  EXPECT_EQ(line.Read("MW12", host::Signedness::kSigned).value_or(0), -1);
  EXPECT_EQ(line.Read("MB3.8").value_or(-1), 200);
  EXPECT_EQ(line.Read("M3.11").value_or(-1), 1);

  EXPECT_TRUE(line.Write("MW13", 0xFFFF).ok());
  EXPECT_EQ(Word(plc, "MW13"), 0xFFFF);
  EXPECT_TRUE(line.Write("MB3.0", 0xFF).ok());
  EXPECT_EQ(Word(plc, "MB3.0"), 0xFF);
  EXPECT_TRUE(line.Write("M3.10", 1).ok());
  EXPECT_EQ(Word(plc, "MB3.8"), 204);

  const std::vector<uint8_t> bytes = {0xFF, 0xFF, 0, 0xFE, 0xFF, 1, 0xFF, 0x0D, 0x0A, 0};
  EXPECT_TRUE(line.WriteBytes("MB20.0", bytes).ok());
  EXPECT_EQ(line.ReadBytes("MB20.0", 10).value_or(std::vector<uint8_t>{}), bytes);
  EXPECT_TRUE(line.WriteWords("MW30", {0xFFFF, 0x1234, 0xFF00}).ok());
  EXPECT_EQ(Word(plc, "MW30"), 0xFFFF);
  EXPECT_EQ(Word(plc, "MW32"), 0xFF00);
  EXPECT_EQ(line.ReadWords("MW30", 3).value_or(std::vector<uint16_t>{}),
            (std::vector<uint16_t>{0xFFFF, 0x1234, 0xFF00}));

  const Point level{"MW44", Type::kFloat, WordOrder::kLowWordFirst};
  EXPECT_TRUE(line.Write(level, -0.1).ok());
  EXPECT_EQ(line.Read(level).value_or(host::Value{}).number, static_cast<double>(-0.1f));
  const Point count{"MW40", Type::kInt32, WordOrder::kHighWordFirst};
  EXPECT_TRUE(line.Write(count, -1).ok());
  EXPECT_EQ(Word(plc, "MW40"), 0xFFFF);

  auto plan = line.MakePlan({Point{"MW12"}, Point{"MB3.8", Type::kUInt8}, level, count});
  ASSERT_TRUE(plan.ok()) << plan.error().message;
  const host::Round round = line.Poll(*plan);
  ASSERT_EQ(round.values.size(), 4u);
  for (const host::PointValue& value : round.values)
    EXPECT_EQ(value.quality, host::Quality::kGood) << value.error.message;
  EXPECT_EQ(round.values[0].value.number, 0xFFFF);
  EXPECT_EQ(round.values[1].value.number, 204);
  EXPECT_EQ(round.values[3].value.number, -1);
}

TEST(DeviceServer, EveryKindOfReadAndWriteOverTheSimulatorsTcpPort) {
  for (const Model model : kModels) {
    SCOPED_TRACE(host::ModelName(model));
    auto plc = ListeningPlc(model);
    ASSERT_TRUE(plc);
    host::Line line;
    const host::Status opened = line.Open(ConfigFor(plc->port_path(), model));
    ASSERT_TRUE(opened.ok()) << Message(opened);
    const auto server = line.device_server();
    ASSERT_TRUE(server);
    EXPECT_FALSE(server->rfc2217);
    EXPECT_EQ("tcp://" + server->address, plc->port_path());
    EXPECT_EQ(host::DeviceServerText(*server), server->address + ", raw TCP (line settings set on the server)");
    EveryKindOfReadAndWrite(line, *plc);
    EXPECT_TRUE(line.Close().ok());
    EXPECT_FALSE(line.device_server());
  }
}

// IPv4, IPv6 and a host name reach the same listener.
TEST(DeviceServer, AddressesOfEveryKind) {
  struct Case {
    std::string listen;  // where the simulator listens
    std::string name;    // the host part of the port name, "" for the listener's own
  };
  const Case cases[] = {{"127.0.0.1", ""}, {"127.0.0.1", "localhost"}, {"::1", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listen + " " + c.name);
    sim::Options options;
    options.listen = (c.listen.find(':') != std::string::npos ? "[" + c.listen + "]" : c.listen) + ":0";
    sim::Simulator plc(options);
    std::string error;
    if (!plc.Start(&error)) {
      // A machine without IPv6 on its loopback has no [::1] to listen on.
      ASSERT_NE(c.listen, "127.0.0.1") << error;
      std::fprintf(stderr, "not tried: %s (%s)\n", c.listen.c_str(), error.c_str());
      continue;
    }
    std::string port = plc.port_path();
    if (!c.name.empty()) port = "tcp://" + c.name + port.substr(port.rfind(':'));
    Set(plc, "MW5=4711");
    host::Line line;
    const host::Status opened = line.Open(ConfigFor(port, Model::kPs32));
    ASSERT_TRUE(opened.ok()) << Message(opened);
    EXPECT_EQ(line.Read("MW5").value_or(-1), 4711);
  }
}

// The name of a closed port on this machine.
std::string RefusedPort() { return "tcp://127.0.0.1:" + std::to_string(FreeLoopbackPort()); }

TEST(DeviceServer, RefusedMalformedAndUnansweredConnections) {
  const std::string refused = RefusedPort();
  host::Line line;
  host::Status opened = line.Open(ConfigFor(refused, Model::kPs32));
  EXPECT_EQ(opened.error().reason, Reason::kPortUnavailable);
  EXPECT_NE(opened.error().message.find("connection refused by " + refused.substr(6)), std::string::npos)
      << opened.error().message;
  EXPECT_FALSE(line.is_open());

  for (const std::string name : {"tcp://127.0.0.1", "tcp://:2000", "rfc2217://[::1:2000", "tcp://host:99999",
                                 "tcp://127.0.0.1:0", "tcp://::1:2000"}) {
    SCOPED_TRACE(name);
    opened = line.Open(ConfigFor(name, Model::kPs32));
    EXPECT_EQ(opened.error().reason, Reason::kSetup) << opened.error().message;
  }

  // A listener whose queue is full lets a connection wait without an
  // answer: the connect time-out ends it.
  const int full = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(full, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(full, 0), 0);
  getsockname(full, reinterpret_cast<sockaddr*>(&address), &length);
  std::vector<int> waiting;
  for (int i = 0; i < 4; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    waiting.push_back(fd);
  }
  host::LineConfig config = ConfigFor("tcp://127.0.0.1:" + std::to_string(ntohs(address.sin_port)), Model::kPs32);
  config.connect_timeout = 300ms;
  const auto started = std::chrono::steady_clock::now();
  opened = line.Open(config);
  EXPECT_EQ(opened.error().reason, Reason::kPortUnavailable);
  EXPECT_NE(opened.error().message.find("within 300 ms"), std::string::npos) << opened.error().message;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  for (const int fd : waiting) close(fd);
  close(full);

  // rfc2217:// to a raw port: nothing negotiates, and the line is not had.
  auto raw = ListeningPlc(Model::kPs32);
  ASSERT_TRUE(raw);
  config = ConfigFor("rfc2217://" + raw->port_path().substr(6), Model::kPs32);
  config.connect_timeout = 300ms;
  opened = line.Open(config);
  EXPECT_EQ(opened.error().reason, Reason::kPortUnavailable);
  EXPECT_NE(opened.error().message.find("no RFC 2217 negotiation"), std::string::npos) << opened.error().message;
}

// A server that takes every byte and never sends one: no reply, as on a
// wire to a PLC that is off; the line stays open.
TEST(DeviceServer, ServerThatNeverAnswersIsNoReply) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  std::atomic<size_t> swallowed{0};
  std::thread server([&] {
    const int client = accept(listener, nullptr, nullptr);
    char bytes[256];
    ssize_t n;
    while ((n = read(client, bytes, sizeof bytes)) > 0) swallowed += static_cast<size_t>(n);
    close(client);
  });
  {
    host::Line line;
    const host::Status opened =
        line.Open(ConfigFor("tcp://127.0.0.1:" + std::to_string(ntohs(address.sin_port)), Model::kPs32, 50ms));
    ASSERT_TRUE(opened.ok()) << Message(opened);
    for (int i = 0; i < 2; ++i) {
      const host::Error error = line.Read("MW1").error();
      EXPECT_EQ(error.reason, Reason::kNoReply) << error.message;
    }
    EXPECT_TRUE(line.is_open());
    EXPECT_GE(swallowed.load(), size_t{2 * host::kAttempts * 8});  // every attempt's request went out
  }
  server.join();
  close(listener);
}

// The server goes away under the line: the driver's next command finds its
// port lost, Reopen() is refused until the server is back and then connects.
TEST(DeviceServer, LostConnectionIsPortLostAndReopenConnectsAgain) {
  for (const Model model : kModels) {
    SCOPED_TRACE(host::ModelName(model));
    auto plc = ListeningPlc(model);
    ASSERT_TRUE(plc);
    host::Line line;
    ASSERT_TRUE(line.Open(ConfigFor(plc->port_path(), model)).ok());
    Set(*plc, "MW5=77");
    ASSERT_EQ(line.Read("MW5").value_or(-1), 77);
    plc->Stop();
    const host::Error lost = line.Read("MW5").error();
    EXPECT_EQ(lost.reason, Reason::kPortLost) << lost.message;
    EXPECT_NE(lost.message.find("connection closed by"), std::string::npos) << lost.message;
    const host::Status refused = line.Reopen();
    EXPECT_EQ(refused.error().reason, Reason::kPortUnavailable);
    EXPECT_NE(refused.error().message.find("connection refused"), std::string::npos) << Message(refused);
    std::string error;
    ASSERT_TRUE(plc->Start(&error)) << error;  // on the same port
    Set(*plc, "MW5=78");
    const host::Status reopened = line.Reopen();
    ASSERT_TRUE(reopened.ok()) << Message(reopened);
    EXPECT_EQ(line.Read("MW5").value_or(-1), 78);
    // A server that drops the client while it is connected: the same.
    plc->DropClient();
    EXPECT_EQ(line.Read("MW5").error().reason, Reason::kPortLost);
    ASSERT_TRUE(line.Reopen().ok());
    EXPECT_EQ(line.Read("MW5").value_or(-1), 78);
  }
}

// Like a device server, the simulator serves one client: a second one is
// turned away, and the first goes on.
TEST(DeviceServer, OneClientAtATime) {
  auto plc = ListeningPlc(Model::kPs32);
  ASSERT_TRUE(plc);
  Set(*plc, "MW5=5");
  host::Line first;
  ASSERT_TRUE(first.Open(ConfigFor(plc->port_path(), Model::kPs32)).ok());
  ASSERT_EQ(first.Read("MW5").value_or(-1), 5);
  // Turned away at once: the pseudo-terminal may be hung up before the
  // driver has opened it, or under its first command.
  host::Line second;
  const host::Status opened = second.Open(ConfigFor(plc->port_path(), Model::kPs32));
  const Reason turned_away = opened.ok() ? second.Read("MW5").error().reason : opened.error().reason;
  EXPECT_TRUE(turned_away == Reason::kPortLost || turned_away == Reason::kPortUnavailable)
      << host::ReasonName(turned_away);
  EXPECT_EQ(first.Read("MW5").value_or(-1), 5);
  ASSERT_TRUE(first.Close().ok());
  host::Line third;
  ASSERT_TRUE(third.Open(ConfigFor(plc->port_path(), Model::kPs32)).ok());
  EXPECT_EQ(third.Read("MW5").value_or(-1), 5);
}

// Lines on threads of their own, all relayed by the one loop thread, each
// to its own server: every value arrives at its own line.
TEST(DeviceServer, ManyLinesShareTheRelayThread) {
  constexpr int kLines = 8;
  std::vector<std::unique_ptr<sim::Simulator>> plcs;
  for (int i = 0; i < kLines; ++i) {
    plcs.push_back(ListeningPlc(Model::kPs32));
    ASSERT_TRUE(plcs.back());
    Set(*plcs.back(), "MW7=" + std::to_string(1000 + i));
  }
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kLines; ++i) {
    threads.emplace_back([&, i] {
      host::Line line;
      if (!line.Open(ConfigFor(plcs[i]->port_path(), Model::kPs32)).ok()) return;
      for (int round = 0; round < 50; ++round) {
        if (line.Read("MW7").value_or(-1) == 1000 + i) ++good;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(good.load(), kLines * 50);
}

// A child of fork() relays its own lines, and leaves the parent's alone:
// the relay thread does not come along into the child.
TEST(DeviceServer, ChildOfForkRelaysItsOwnLines) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer ends a child of a multi-threaded fork() that starts a thread";
#endif
  auto parents = ListeningPlc(Model::kPs32);
  auto childs = ListeningPlc(Model::kPs32);
  ASSERT_TRUE(parents && childs);
  Set(*parents, "MW1=1");
  Set(*childs, "MW1=2");
  host::Line line;
  ASSERT_TRUE(line.Open(ConfigFor(parents->port_path(), Model::kPs32)).ok());
  ASSERT_EQ(line.Read("MW1").value_or(-1), 1);
  const int status = InChild([&] {
    host::Line own;
    if (!own.Open(ConfigFor(childs->port_path(), Model::kPs32)).ok()) return 3;
    return own.Read("MW1").value_or(-1) == 2 ? 0 : 4;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(line.Read("MW1").value_or(-1), 1);
}

// Whatever way the server's bytes are cut into reads, the same data and the
// same commands come out: an IAC, a command or a subnegotiation cut by a
// read boundary is finished by the next read.
TEST(DeviceServerTelnet, DecodingDoesNotDependOnHowTheBytesArrive) {
  const std::vector<uint8_t> stream = {
      0x0C, 0xFF, 0xFF, 0x02,                                      // data with an escaped 0xFF
      0xFF, 0xFB, 0x00,                                            // WILL BINARY
      0xFF, 0xFA, 0x2C, 0x65, 0x00, 0x00, 0x4B, 0x00, 0xFF, 0xF0,  // baud 19200 confirmed
      0xFF, 0xFA, 0x2C, 0x64, 'x',  0xFF, 0xFF, 'y',  0xFF, 0xF0,  // a signature with an escaped 0xFF
      0xFF, 0xF1,                                                  // NOP
      0xFF, 0xFF, 0x55};
  host::telnet::Decoder whole;
  std::vector<uint8_t> data;
  std::vector<host::telnet::Command> commands;
  whole.Feed(stream.data(), stream.size(), data, commands);
  EXPECT_EQ(data, (std::vector<uint8_t>{0x0C, 0xFF, 0x02, 0xFF, 0x55}));
  ASSERT_EQ(commands.size(), 3u);
  EXPECT_EQ(commands[0].verb, host::telnet::kWill);
  EXPECT_EQ(commands[1].payload, (std::vector<uint8_t>{0x65, 0x00, 0x00, 0x4B, 0x00}));
  EXPECT_EQ(commands[2].payload, (std::vector<uint8_t>{0x64, 'x', 0xFF, 'y'}));
  for (size_t cut = 1; cut < stream.size(); ++cut) {
    SCOPED_TRACE(cut);
    host::telnet::Decoder pieces;
    std::vector<uint8_t> piece_data;
    std::vector<host::telnet::Command> piece_commands;
    for (size_t at = 0; at < stream.size(); at += cut) {
      pieces.Feed(stream.data() + at, std::min(cut, stream.size() - at), piece_data, piece_commands);
    }
    EXPECT_EQ(piece_data, data);
    ASSERT_EQ(piece_commands.size(), commands.size());
    for (size_t i = 0; i < commands.size(); ++i) EXPECT_EQ(piece_commands[i].payload, commands[i].payload);
  }
}

// A minimal RFC 2217 server of the test's own that answers nothing on its
// serial side and records what the client asks of it: it takes the
// COM-PORT-OPTION, confirms every setting as asked, and sends bytes for the
// driver when told to.
class RecordingRfc2217Server {
 public:
  RecordingRfc2217Server() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener_, 1);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~RecordingRfc2217Server() {
    stop_ = true;
    thread_.join();
    close(listener_);
  }

  std::string url() const { return "rfc2217://127.0.0.1:" + std::to_string(port_); }
  // COM-PORT-OPTION commands received, as "command:value bytes" (e.g. "5:8").
  std::vector<std::string> Commands() const {
    std::lock_guard lock(mutex_);
    return commands_;
  }
  bool Has(const std::string& command) const {
    const auto all = Commands();
    return std::find(all.begin(), all.end(), command) != all.end();
  }
  // Sends these data bytes (escaped as Telnet wants) to the client.
  void SendData(std::vector<uint8_t> bytes) {
    std::lock_guard lock(mutex_);
    for (uint8_t byte : bytes) {
      outgoing_.push_back(byte);
      if (byte == 0xFF) outgoing_.push_back(0xFF);
    }
  }

 private:
  void Serve() {
    int client = -1;
    std::vector<uint8_t> in;
    while (!stop_) {
      pollfd entry{client >= 0 ? client : listener_, POLLIN, 0};
      const int ready = poll(&entry, 1, 10);
      if (client < 0) {
        if (ready > 0) client = accept(listener_, nullptr, nullptr);
        continue;
      }
      std::vector<uint8_t> out;
      {
        std::lock_guard lock(mutex_);
        out.swap(outgoing_);
      }
      if (!out.empty() && write(client, out.data(), out.size()) < 0) break;
      if (ready <= 0) continue;
      uint8_t bytes[512];
      const ssize_t n = read(client, bytes, sizeof bytes);
      if (n <= 0) {
        close(client);
        client = -1;
        continue;
      }
      in.insert(in.end(), bytes, bytes + n);
      Parse(in, client);
    }
    if (client >= 0) close(client);
  }

  // Takes what is complete off the front of `in`.
  void Parse(std::vector<uint8_t>& in, int client) {
    size_t i = 0;
    while (i < in.size()) {
      if (in[i] != 0xFF) {
        ++i;  // the driver's telegrams: nothing answers them
        continue;
      }
      if (i + 1 >= in.size()) break;
      const uint8_t verb = in[i + 1];
      if (verb == 0xFF) {
        i += 2;
      } else if (verb >= 251 && verb <= 254) {
        if (i + 2 >= in.size()) break;
        // WILL COM-PORT-OPTION: DO it.
        if (verb == 251 && in[i + 2] == 44) Answer(client, {0xFF, 253, 44});
        i += 3;
      } else if (verb == 250) {
        size_t end = i + 2;
        std::vector<uint8_t> payload;
        while (end + 1 < in.size() && !(in[end] == 0xFF && in[end + 1] == 240)) {
          if (in[end] == 0xFF && in[end + 1] == 0xFF) ++end;
          payload.push_back(in[end++]);
        }
        if (end + 1 >= in.size()) break;
        if (payload.size() >= 2 && payload[0] == 44) Confirm(client, payload);
        i = end + 2;
      } else {
        i += 2;
      }
    }
    in.erase(in.begin(), in.begin() + static_cast<ptrdiff_t>(i));
  }

  void Confirm(int client, const std::vector<uint8_t>& payload) {
    std::string text = std::to_string(payload[1]) + ":";
    for (size_t k = 2; k < payload.size(); ++k) text += (k > 2 ? "," : "") + std::to_string(payload[k]);
    {
      std::lock_guard lock(mutex_);
      commands_.push_back(text);
    }
    std::vector<uint8_t> reply = {0xFF, 250, 44, static_cast<uint8_t>(payload[1] + 100)};
    if (payload[1] == 0) {
      for (char c : std::string("recording server")) reply.push_back(static_cast<uint8_t>(c));
    } else {
      reply.insert(reply.end(), payload.begin() + 2, payload.end());
    }
    reply.insert(reply.end(), {0xFF, 240});
    Answer(client, reply);
  }

  void Answer(int client, const std::vector<uint8_t>& bytes) {
    if (write(client, bytes.data(), bytes.size()) < 0) ADD_FAILURE() << "cannot answer the client";
  }

  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> commands_;
  std::vector<uint8_t> outgoing_;
  std::thread thread_;
};

// What an RFC 2217 line asks of the server: its settings, DTR and RTS up
// while it is open and down when it closes, and a purge of the server's
// receive buffer when the driver throws stale input away (0xFF bytes in it,
// doubled by the server). The telegrams' own 0xFF bytes are doubled on the
// way out: the ser2net tests write and read them back.
TEST(DeviceServerRfc2217, SettingsControlLinesPurgeAndEscaping) {
  RecordingRfc2217Server server;
  {
    host::Line line;
    host::LineConfig config = ConfigFor(server.url(), Model::kPs32, 20ms);
    config.settings = {19200, 7, host::StopBits::kOne, host::Parity::kMark};
    const host::Status opened = line.Open(config);
    ASSERT_TRUE(opened.ok()) << Message(opened);
    EXPECT_EQ(line.device_server()->confirmed, "19200 7M1");
    EXPECT_EQ(line.device_server()->signature, "recording server");
    for (const char* command : {"1:0,0,75,0", "2:7", "3:4", "4:1", "5:8", "5:11"}) {
      EXPECT_TRUE(server.Has(command)) << command;
    }
    // Stale bytes for the driver, waiting before its next command.
    bool purged = false;
    for (int round = 0; round < 20 && !purged; ++round) {
      server.SendData({0xFF, 0x55, 0xFF});
      std::this_thread::sleep_for(100ms);
      EXPECT_EQ(line.Read("MW1").error().reason, Reason::kNoReply);
      purged = server.Has("12:1");
    }
    EXPECT_TRUE(purged);
    EXPECT_FALSE(server.Has("5:9"));
  }
  // Closed: DTR and RTS dropped.
  for (int wait = 0; wait < 100 && !server.Has("5:12"); ++wait) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(server.Has("5:9"));
  EXPECT_TRUE(server.Has("5:12"));
}

// --- ser2net ---------------------------------------------------------------

class Ser2netLine : public ::testing::TestWithParam<Ser2net::Mode> {
 protected:
  void SetUp() override {
    if (const std::string missing = Ser2net::Missing(); !missing.empty()) GTEST_SKIP() << missing;
    plc_ = std::make_unique<PlcOnPty>(Model::kPs32);
    server_ = std::make_unique<Ser2net>(plc_->plc().port_path(), GetParam(), folder_.path());
    std::string error;
    ASSERT_TRUE(server_->Start(&error)) << error;
  }

  TempFolder folder_;
  std::unique_ptr<PlcOnPty> plc_;
  std::unique_ptr<Ser2net> server_;
};

TEST_P(Ser2netLine, EveryKindOfReadAndWrite) {
  host::Line line;
  const host::Status opened = line.Open(ConfigFor(server_->url(), Model::kPs32));
  ASSERT_TRUE(opened.ok()) << Message(opened);
  EveryKindOfReadAndWrite(line, plc_->plc());
}

// ser2net killed under the line and started again: port lost, then back by Reopen().
TEST_P(Ser2netLine, KilledAndRestarted) {
  host::Line line;
  ASSERT_TRUE(line.Open(ConfigFor(server_->url(), Model::kPs32)).ok());
  Set(plc_->plc(), "MW9=9");
  ASSERT_EQ(line.Read("MW9").value_or(-1), 9);
  server_->Kill();
  EXPECT_EQ(line.Read("MW9").error().reason, Reason::kPortLost);
  EXPECT_EQ(line.Reopen().error().reason, Reason::kPortUnavailable);
  std::string error;
  ASSERT_TRUE(server_->Start(&error)) << error;
  const host::Status reopened = line.Reopen();
  ASSERT_TRUE(reopened.ok()) << Message(reopened);
  EXPECT_EQ(line.Read("MW9").value_or(-1), 9);
}

INSTANTIATE_TEST_SUITE_P(Modes, Ser2netLine, ::testing::Values(Ser2net::Mode::kRaw, Ser2net::Mode::kRfc2217),
                         [](const auto& mode) { return mode.param == Ser2net::Mode::kRaw ? "Raw" : "Rfc2217"; });

// The settings a device's own termios shows: what ser2net put on it.
struct DeviceSettings {
  speed_t speed = 0;
  bool two_stop_bits = false;
};

DeviceSettings SettingsOf(const std::string& device) {
  DeviceSettings settings;
  const int fd = open(device.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  termios now{};
  if (fd < 0 || tcgetattr(fd, &now) != 0) {
    ADD_FAILURE() << "cannot read the settings of " << device;
  } else {
    settings.speed = cfgetospeed(&now);
    settings.two_stop_bits = (now.c_cflag & CSTOPB) != 0;
  }
  if (fd >= 0) close(fd);
  return settings;
}

// RFC 2217: the line's settings are put on ser2net's device when the line
// opens, and again when it is opened with others; ser2net confirms them.
// (A Linux pseudo-terminal keeps 8 data bits without parity whatever it is
// told, so those two are seen in ser2net's confirmation alone.)
TEST(Ser2netRfc2217, LineSettingsReachTheServersDevice) {
  if (const std::string missing = Ser2net::Missing(); !missing.empty()) GTEST_SKIP() << missing;
  TempFolder folder;
  PlcOnPty plc(Model::kPs32);
  Ser2net server(plc.plc().port_path(), Ser2net::Mode::kRfc2217, folder.path());
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;
  struct Case {
    host::SerialSettings settings;
    std::string confirmed;
    speed_t speed;
    bool two_stop_bits;
  };
  const Case cases[] = {
      {{19200, 8, host::StopBits::kOne, host::Parity::kEven}, "19200 8E1", B19200, false},
      {{4800, 7, host::StopBits::kTwo, host::Parity::kOdd}, "4800 7O2", B4800, true},
      {{9600, 8, host::StopBits::kTwo, host::Parity::kNone}, "9600 8N2", B9600, true},
  };
  host::Line line;
  Set(plc.plc(), "MW3=33");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.confirmed);
    host::LineConfig config = ConfigFor(server.url(), Model::kPs32);
    config.settings = c.settings;
    const host::Status opened = line.Open(config);
    ASSERT_TRUE(opened.ok()) << Message(opened);
    const auto confirmed = line.device_server();
    ASSERT_TRUE(confirmed);
    EXPECT_TRUE(confirmed->rfc2217);
    EXPECT_EQ(confirmed->confirmed, c.confirmed);
    EXPECT_FALSE(confirmed->signature.empty());
    const DeviceSettings device = SettingsOf(plc.plc().port_path());
    EXPECT_EQ(device.speed, c.speed);
    EXPECT_EQ(device.two_stop_bits, c.two_stop_bits);
    EXPECT_EQ(line.Read("MW3").value_or(-1), 33);
  }
}

// ser2net on a device nobody answers on: no reply, as on a wire.
TEST(Ser2netRfc2217, SilentDeviceIsNoReply) {
  if (const std::string missing = Ser2net::Missing(); !missing.empty()) GTEST_SKIP() << missing;
  TempFolder folder;
  sim::Options options;
  options.rates.no_reply = 1;
  sim::Simulator plc(options);
  std::string error;
  ASSERT_TRUE(plc.Start(&error)) << error;
  for (const auto mode : {Ser2net::Mode::kRaw, Ser2net::Mode::kRfc2217}) {
    Ser2net server(plc.port_path(), mode, folder.path());
    ASSERT_TRUE(server.Start(&error)) << error;
    host::Line line;
    ASSERT_TRUE(line.Open(ConfigFor(server.url(), Model::kPs32, 50ms)).ok());
    EXPECT_EQ(line.Read("MW1").error().reason, Reason::kNoReply);
  }
}

}  // namespace
}  // namespace tavro::test
