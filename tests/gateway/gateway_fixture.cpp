/*
 * Helpers that the gateway tests build on. GatewayProcess and SimProcess run tavro-gateway and
 * tavro-sim as child processes through BackgroundTool, and StartPlc runs a simulator inside this
 * process so a test can change its memory. The predicate factories parse an MQTT message's payload
 * as JSON and check it, and the tests pass them to MqttClient::WaitFor. PortHold and
 * RawModbusClient work on loopback sockets directly, and ModbusFrame builds the bytes a
 * RawModbusClient sends. GatewayTest::SetUp skips the test when mosquitto is missing;
 * BrokerSection and Subscriber read broker_, so StartBroker must run before either of them.
 */
#include "tests/gateway/gateway_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace tavro::test {

GatewayProcess::GatewayProcess(const std::string& config, const std::vector<std::string>& extra,
                               const std::string& log_file)
    : tool_("/bin/sh", [&] {
        // The command starts with exec so that the shell replaces itself with the gateway. The
        // pid, signals and exit code that BackgroundTool sees then belong to the gateway and not
        // to a shell wrapped around it. Each argument is put inside single quotes so that spaces
        // in paths survive the shell.
        std::string command = "exec '" TAVRO_GATEWAY_PATH "'";
        for (const std::string& arg : extra) command += " '" + arg + "'";
        // The stdout redirection comes before 2>&1, so stderr follows stdout into the log file.
        // Without a log file, 2>&1 merges stderr into the output that BackgroundTool reads.
        command += " '" + config + "'" + (log_file.empty() ? "" : " >'" + log_file + "'") + " 2>&1";
        return std::vector<std::string>{"-c", command};
      }()) {}

std::string GatewayProcess::WaitForLog(const std::string& text, std::chrono::milliseconds limit) {
  // Each call reads on from where the previous read stopped. Two calls for the same text therefore
  // find two separate lines.
  return tool_.WaitForLine(text, limit);
}

// Any extra arguments go after --model and --link, so tests can add options such as --set or
// --faults.
SimProcess::SimProcess(const std::string& model, const std::string& link, const std::vector<std::string>& extra) {
  std::vector<std::string> args = {"--model", model, "--link", link};
  args.insert(args.end(), extra.begin(), extra.end());
  tool_ = std::make_unique<BackgroundTool>(TAVRO_SIM_PATH, args);
  // The constructor waits up to 20 s for an output line that contains "/". If none comes, it
  // records a non-fatal failure and keeps the tool, so the test goes on and reports the errors
  // that follow.
  if (tool_->WaitForLine("/", 20s).empty()) ADD_FAILURE() << "tavro-sim did not start on " << link;
}

// SIGKILL gives the simulator no chance to clean up, so its pseudo-terminal disappears abruptly.
// Finish reaps the process, and reset makes running() false. After this, tool_ is null and Kill
// must not be called again.
void SimProcess::Kill() {
  tool_->Signal(SIGKILL);
  tool_->Finish();
  tool_.reset();
}

size_t GatewayProcess::ResidentBytes() const {
  // If the process is gone, its /proc file cannot be opened, so no line is read and the method
  // returns 0.
  std::ifstream status("/proc/" + std::to_string(pid()) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // VmRSS is reported in kB. stoul skips the spaces after "VmRSS:" and stops at " kB". For
    // example, "VmRSS:    2048 kB" gives 2048 * 1024 = 2097152 bytes.
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}

size_t Occurrences(const std::string& log, const std::string& text) {
  size_t count = 0;
  // The next search starts one character after the last match, so overlapping matches are counted.
  // For example, "aa" occurs twice in "aaa". An empty text matches at every position.
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
  return count;
}

std::unique_ptr<sim::Simulator> StartPlc(sim::Model model, const std::string& link) {
  sim::Options options;
  options.model = model;
  options.link_path = link;
  // This overload only fills Options and hands them to the overload below it.
  return StartPlc(std::move(options));
}

std::unique_ptr<sim::Simulator> StartPlc(sim::Options options) {
  auto plc = std::make_unique<sim::Simulator>(options);
  std::string error;
  // ADD_FAILURE does not stop the test. The simulator is returned even when Start failed.
  if (!plc->Start(&error)) ADD_FAILURE() << "simulator: " << error;
  return plc;
}

// Parsing with exceptions turned off gives a discarded value for a malformed payload. Such a value
// is not an object, so every predicate below returns false for it instead of throwing.
nlohmann::json Json(const Message& message) { return nlohmann::json::parse(message.payload, nullptr, false); }

std::function<bool(const Message&)> ValueIs(const nlohmann::json& value, const std::string& quality) {
  return [value, quality](const Message& message) {
    const nlohmann::json json = Json(message);
    // A missing "quality" reads as "", so it never matches a named quality. The value is compared
    // as JSON, so passing nullptr matches a point that has no value yet.
    return json.is_object() && json.value("quality", "") == quality && json.contains("value") && json["value"] == value;
  };
}

std::function<bool(const Message&)> QualityIs(const std::string& quality) {
  return [quality](const Message& message) {
    const nlohmann::json json = Json(message);
    return json.is_object() && json.value("quality", "") == quality;
  };
}

std::function<bool(const Message&)> PayloadIs(const std::string& payload) {
  // This compares the payload bytes exactly. PayloadIs("") matches an empty message, which is how
  // a retained value is cleared.
  return [payload](const Message& message) { return message.payload == payload; };
}

std::function<bool(const Message&)> ResultIs(const nlohmann::json& id, const std::string& reason) {
  return [id, reason](const Message& message) {
    const nlohmann::json json = Json(message);
    // An id of nullptr matches results whose id is null. The tests use this for results of
    // payloads whose id could not be read.
    if (!json.is_object() || json["id"] != id) return false;
    // An empty reason means the write was accepted: ok must be true, and reason is not looked at.
    // Otherwise ok must be false and the reason must match exactly.
    return reason.empty() ? json["ok"] == true : json["ok"] == false && json["reason"] == reason;
  };
}

PortHold::PortHold() {
  // SOCK_CLOEXEC keeps this descriptor out of the gateway and simulator processes that the test
  // starts.
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  // SO_REUSEADDR on this socket, and on the gateway's own socket, is what lets the gateway bind
  // the port while this socket still holds it.
  setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The port stays 0 from the zeroed address, so bind takes any free port, and getsockname reads
  // back the port the kernel chose.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // The failure is recorded but the object is still built. port_ then comes from the zeroed
    // address and is 0.
    ADD_FAILURE() << "no free loopback port: " << std::strerror(errno);
  }
  // sin_port is in network byte order, so ntohs is needed to turn it into the number the
  // configuration uses.
  port_ = ntohs(address.sin_port);
}

void PortHold::Release() {
  // Setting fd_ to -1 makes Release safe to call twice. The destructor calls it again after a test
  // has already released the port.
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

RawModbusClient::RawModbusClient(int port) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The connect blocks. Its result is only stored, and a test checks it through connected().
  connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  timeval limit{20, 0};
  // The 20 s receive timeout is what bounds Receive and Closed. A blocking recv returns -1 with
  // EAGAIN once it expires.
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

RawModbusClient::~RawModbusClient() { close(fd_); }

bool RawModbusClient::Send(const std::string& bytes) {
  // A partial send counts as failure. MSG_NOSIGNAL turns a write to a closed peer into an error
  // return instead of a SIGPIPE that would end the test process.
  return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

bool RawModbusClient::SendNow(const std::string& bytes) {
  const ssize_t sent = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  // A partial send, or a full buffer (EAGAIN), still counts as success. Only any other error means
  // the connection is gone. Tests can use this to fill the server's side without blocking.
  return sent >= 0 || errno == EAGAIN || errno == EWOULDBLOCK;
}

bool RawModbusClient::Drain() {
  char buffer[4096];
  while (true) {
    const ssize_t got = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got > 0) continue;
    // A result of 0 means the peer closed the connection, which gives false. EAGAIN means
    // everything that had arrived has been read, which gives true. Any other error also gives
    // false.
    return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

std::string RawModbusClient::Receive(size_t bytes) {
  std::string got;
  char buffer[512];
  while (got.size() < bytes) {
    // Each read asks only for what is still missing, so bytes beyond `bytes` stay in the socket
    // for the next call.
    const ssize_t n = recv(fd_, buffer, std::min(sizeof buffer, bytes - got.size()), 0);
    // Both the peer closing (0) and the receive timeout or an error (-1) end the loop with what
    // has arrived so far.
    if (n <= 0) return got;
    got.append(buffer, static_cast<size_t>(n));
  }
  return got;
}

bool RawModbusClient::NothingYet() {
  char byte;
  // MSG_PEEK leaves any byte that has arrived in the socket. A later Receive still gets it.
  const ssize_t got = recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  // This is true only when nothing is waiting. Both waiting data and a closed connection give
  // false.
  return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

bool RawModbusClient::Closed() {
  char byte;
  // This call blocks for up to the 20 s timeout. If data arrives instead, one byte of it is used
  // up and the result is false.
  const ssize_t got = recv(fd_, &byte, 1, 0);
  return got == 0 || (got < 0 && errno == ECONNRESET);
}

std::string ModbusFrame(uint16_t transaction, uint16_t protocol, uint8_t unit, const std::string& pdu) {
  std::string frame;
  // The three header words are written big-endian. The length counts the unit byte plus the PDU.
  // For example, a 5-byte PDU gives the length 6, written as 0x00 0x06.
  for (const uint16_t word : {transaction, protocol, static_cast<uint16_t>(pdu.size() + 1)}) {
    frame.push_back(static_cast<char>(word >> 8));
    frame.push_back(static_cast<char>(word & 0xff));
  }
  frame.push_back(static_cast<char>(unit));
  // The frame is 7 header bytes followed by the PDU, whatever protocol id and length the caller
  // passes.
  return frame + pdu;
}

void GatewayTest::SetUp() {
  std::string why;
  // GTEST_SKIP here only returns from SetUp. Derived fixtures must check IsSkipped before going
  // on.
  if (!testing::BrokerAvailable(&why)) GTEST_SKIP() << "mosquitto not installed: " << why;
}

void GatewayTest::StartBroker(BrokerOptions options) { broker_ = std::make_unique<Broker>(std::move(options)); }

std::string GatewayTest::WriteFile(const std::string& name, const std::string& text) const {
  const std::string path = Path(name);
  // The temporary stream truncates the file. Writing the same name again replaces the
  // configuration, and reload tests depend on that.
  std::ofstream(path) << text;
  return path;
}

std::string GatewayTest::BrokerSection(const std::string& prefix, const std::string& extra) const {
  // `extra` is placed inside the [broker] table before [gateway] begins, so keys such as protocol
  // or user apply to the broker. reconnect_max = 2 and status_interval = 1 keep reconnects and
  // status messages fast enough for the test timeouts.
  return "[broker]\nhost = \"127.0.0.1\"\nport = " + std::to_string(broker_->port()) + "\nprefix = \"" + prefix +
         "\"\nreconnect_max = 2\n" + extra + "\n[gateway]\nstatus_interval = 1\n\n";
}

std::string TwoLines(const std::string& folder) {
  // The raw strings are joined around `folder`, so the two ports become FOLDER/plc0 and
  // FOLDER/plc1.
  return R"(
[[line]]
name = "press"
port = ")" +
         folder + R"(/plc0"
model = "ps32"
timeout_ms = 100
reopen_max = 2

  [[line.point]]
  name = "speed"
  operand = "MW12"
  period = 0.2
  writable = true

  [[line.point]]
  name = "run"
  operand = "M3.4"
  period = 0.2
  writable = true

  [[line.point]]
  name = "offset"
  operand = "MB5.8"
  type = "int8"
  period = 0.2

  [[line.point]]
  name = "count"
  operand = "MW20"
  type = "int32"
  period = 0.5

[[line]]
name = "oven"
port = ")" +
         folder + R"(/plc1"
model = "ps306"
timeout_ms = 100
reopen_max = 2

  [[line.point]]
  name = "level"
  operand = "MW10"
  type = "float"
  period = 0.2

  [[line.point]]
  name = "temp"
  operand = "MW30"
  period = 0.2
  deadband = 10
  writable = true
)";
}

std::unique_ptr<MqttClient> GatewayTest::Subscriber(const std::string& pattern, ClientOptions options) const {
  auto client = std::make_unique<MqttClient>(kHost, broker_->port(), std::move(options));
  // Both checks are non-fatal. The client is returned even if it failed to connect or subscribe.
  EXPECT_TRUE(client->connected()) << client->error();
  EXPECT_TRUE(client->Subscribe(pattern)) << client->error();
  return client;
}

}  // namespace tavro::test
