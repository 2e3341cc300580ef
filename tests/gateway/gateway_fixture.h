// What the gateway's tests share: a broker of their own, simulated PLCs on
// pseudo-terminals (in this process, or tavro-sim processes that can be
// killed), a configuration file, and tavro-gateway run as a process with its
// log read line by line.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "testsupport/tool_run.h"
#include "testsupport/gateway/broker.h"
#include "testsupport/gateway/mqtt_client.h"
#include "sim/simulator.h"

namespace tavro::test {

using namespace std::chrono_literals;
using testing::Broker;
using testing::BrokerOptions;
using testing::ClientOptions;
using testing::Message;
using testing::MqttClient;

constexpr const char* kHost = "127.0.0.1";

// tavro-gateway CONFIG, its stderr read as its output.
class GatewayProcess {
 public:
  // With `log_file` its log goes there instead, for runs that log more than
  // a pipe holds between two reads.
  GatewayProcess(const std::string& config, const std::vector<std::string>& extra = {},
                 const std::string& log_file = "");
  // Reads the log until a line containing `text`; "" after `limit`.
  std::string WaitForLog(const std::string& text, std::chrono::milliseconds limit = 30s);
  void Signal(int signal_number) { tool_.Signal(signal_number); }
  ToolRun Finish(std::chrono::seconds limit = 30s) { return tool_.Finish(limit); }
  const std::string& log() const { return tool_.out(); }
  pid_t pid() const { return tool_.pid(); }
  // Its resident memory now, from /proc; 0 when it is gone.
  size_t ResidentBytes() const;
  // What a bound on the growth of ResidentBytes must allow beside the growth
  // it is about: AddressSanitizer keeps freed memory in quarantine, up to
  // 256 MiB by default.
  static constexpr size_t kSanitizerSlack =
#if defined(__SANITIZE_ADDRESS__)
      size_t{256} << 20;
#else
      0;
#endif

 private:
  BackgroundTool tool_;
};

// tavro-sim in a process of its own, on a pseudo-terminal behind `link`.
class SimProcess {
 public:
  SimProcess(const std::string& model, const std::string& link, const std::vector<std::string>& extra = {});
  void Kill();
  bool running() const { return tool_ != nullptr; }

 private:
  std::unique_ptr<BackgroundTool> tool_;
};

// A PLC simulated in this process, so that tests change its memory.
std::unique_ptr<sim::Simulator> StartPlc(sim::Model model, const std::string& link);
std::unique_ptr<sim::Simulator> StartPlc(sim::Options options);
// How often `text` occurs in `log`.
size_t Occurrences(const std::string& log, const std::string& text);

nlohmann::json Json(const Message& message);
// A value message whose value and quality are these.
std::function<bool(const Message&)> ValueIs(const nlohmann::json& value, const std::string& quality = "good");
std::function<bool(const Message&)> QualityIs(const std::string& quality);
std::function<bool(const Message&)> PayloadIs(const std::string& payload);
// A set result with this id and reason ("" for an accepted write).
std::function<bool(const Message&)> ResultIs(const nlohmann::json& id, const std::string& reason);

// A loopback port the kernel hands out as free; the socket keeps it (bound,
// not listening) until the gateway has bound it too, which SO_REUSEADDR on
// both allows, so no other test takes it in between.
class PortHold {
 public:
  PortHold();
  ~PortHold() { Release(); }
  PortHold(const PortHold&) = delete;
  PortHold& operator=(const PortHold&) = delete;
  void Release();
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A TCP connection to a Modbus server on 127.0.0.1, for frames no client
// would send.
class RawModbusClient {
 public:
  explicit RawModbusClient(int port);
  ~RawModbusClient();
  RawModbusClient(const RawModbusClient&) = delete;
  RawModbusClient& operator=(const RawModbusClient&) = delete;
  bool connected() const { return connected_; }
  bool Send(const std::string& bytes);
  // Sends what the socket takes now, without waiting; false when the connection is gone.
  bool SendNow(const std::string& bytes);
  // Reads what has arrived, without waiting; false when the connection is gone.
  bool Drain();
  // What arrives until `bytes` are there; less at the connection's end or after 20 s.
  std::string Receive(size_t bytes);
  // Whether nothing has arrived yet (without waiting).
  bool NothingYet();
  // Whether the server closed the connection (within 20 s).
  bool Closed();

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// A Modbus TCP frame: the header with `protocol` as its protocol id, then the PDU.
std::string ModbusFrame(uint16_t transaction, uint16_t protocol, uint8_t unit, const std::string& pdu);

// Two lines of different models: the press (PS32) on FOLDER/plc0 with speed
// (MW12), run (M3.4), offset (MB5.8, int8) and count (MW20, int32); the oven
// (PS306) on FOLDER/plc1 with level (MW10, float) and temp (MW30, deadband 10).
// speed, run and temp are writable.
std::string TwoLines(const std::string& folder);

class GatewayTest : public ::testing::Test {
 protected:
  void SetUp() override;
  // A broker of this test's own, with `options`.
  void StartBroker(BrokerOptions options = {});
  std::string Path(const std::string& name) const { return folder_.path() + "/" + name; }
  // Writes `text` to NAME in the test's folder and returns its path.
  std::string WriteFile(const std::string& name, const std::string& text) const;
  // [broker] and [gateway] for the test's broker, with short back-offs.
  std::string BrokerSection(const std::string& prefix, const std::string& extra = "") const;
  // A client on the broker, subscribed to `pattern`.
  std::unique_ptr<MqttClient> Subscriber(const std::string& pattern, ClientOptions options = {}) const;

  TempFolder folder_;
  std::unique_ptr<Broker> broker_;
};

}  // namespace tavro::test
