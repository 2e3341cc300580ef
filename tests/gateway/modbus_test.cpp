// tavro-gateway's Modbus TCP server against clients no one here wrote:
// mbpoll and pymodbus's synchronous client, with simulated PLCs of both
// models behind the gateway and the PLC's memory checked in the simulator.
#include <signal.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <thread>

#include "tests/gateway/gateway_fixture.h"
#include "testsupport/gateway/command.h"

namespace tavro::test {
namespace {

const std::string kPyClient = TAVRO_SOURCE_DIR "/tests/gateway/modbus/pymodbus_client.py";

// The press (PS32) serves unit 1, the oven (PS306) unit 2.
std::string Lines(const std::string& folder) {
  return R"(
[[line]]
name = "press"
port = ")" +
         folder + R"(/plc0"
model = "ps32"
timeout_ms = 100
reopen_max = 2
modbus_unit = 1

  [[line.point]]
  name = "run"
  operand = "M3.4"
  period = 0.1
  writable = true
  modbus_coil = 0

  [[line.point]]
  name = "speed"
  operand = "MW12"
  type = "uint16"
  period = 0.1
  writable = true
  modbus_register = 0

  [[line.point]]
  name = "offset"
  operand = "MB5.8"
  type = "int8"
  period = 0.1
  writable = true
  modbus_register = 1

  [[line.point]]
  name = "temp"
  operand = "MW13"
  type = "int16"
  period = 0.1
  writable = true
  modbus_register = 2

  [[line.point]]
  name = "count"
  operand = "MW20"
  type = "int32"
  word_order = "high-first"
  period = 0.1
  writable = true
  modbus_register = 10

  [[line.point]]
  name = "total"
  operand = "MW24"
  type = "int32"
  period = 0.1
  writable = true
  modbus_register = 12

  [[line.point]]
  name = "fixed"
  operand = "MW30"
  period = 60
  modbus_register = 20

  [[line.point]]
  name = "hidden"
  operand = "MW31"
  period = 0.1

[[line]]
name = "oven"
port = ")" +
         folder + R"(/plc1"
model = "ps306"
timeout_ms = 100
reopen_max = 2
modbus_unit = 2

  [[line.point]]
  name = "level"
  operand = "MW10"
  type = "float"
  period = 0.1
  writable = true
  modbus_register = 0

  [[line.point]]
  name = "valve"
  operand = "M3.4"
  period = 0.1
  writable = true
  modbus_coil = 5

  [[line.point]]
  name = "limit"
  operand = "MW20"
  type = "uint32"
  word_order = "high-first"
  period = 0.1
  writable = true
  modbus_register = 2
)";
}

const std::string kReadRegister0{"\x03\x00\x00\x00\x01", 5};

// mbpoll's answer: the values it printed, or the error it reported.
struct MbpollAnswer {
  std::vector<std::string> values;
  std::string error;
  std::string output;
};

class ModbusTest : public GatewayTest {
 protected:
  void SetUp() override {
    GatewayTest::SetUp();
    if (IsSkipped()) return;
    if (testing::FindExecutable("mbpoll").empty()) GTEST_SKIP() << "mbpoll not installed";
    if (testing::RunCommand({"/usr/bin/python3", "-c", "import pymodbus.client"}).exit_code != 0) {
      GTEST_SKIP() << "python3-pymodbus (with python3-serial-asyncio) not installed";
    }
    StartBroker();
    press_ = StartPlc(sim::Model::kPs32, Path("plc0"));
    oven_ = StartPlc(sim::Model::kPs306, Path("plc1"));
    // 0x15678 high word first; -70000 (0xFFFEEE90) low word first.
    for (const char* set : {"M3.4=1", "MW12=0xFDE8", "MB5.8=0xFD", "MW13=0xFF38", "MW20=0x0001", "MW21=0x5678",
                            "MW24=0xEE90", "MW25=0xFFFE", "MW30=77", "MW31=5"}) {
      Set(*press_, set);
    }
    // 1.5 as a float, low word first; 4000000000 high word first.
    for (const char* set : {"MW10=0x0000", "MW11=0x3FC0", "M3.4=0", "MW20=0xEE6B", "MW21=0x2800"}) Set(*oven_, set);
  }

  static void Set(sim::Simulator& plc, const std::string& assignment) {
    std::string error;
    ASSERT_TRUE(plc.SetOperand(assignment, &error)) << error;
  }

  // Starts the gateway with [modbus] holding `modbus` (listen is added) and
  // waits until the server listens.
  void StartGateway(const std::string& modbus) {
    PortHold hold;
    port_ = hold.port();
    const std::string config = BrokerSection("plant") + "[modbus]\nlisten = \"127.0.0.1:" + std::to_string(port_) +
                               "\"\n" + modbus + "\n" + Lines(folder_.path());
    gateway_ = std::make_unique<GatewayProcess>(WriteFile("gateway.toml", config));
    ASSERT_FALSE(gateway_->WaitForLog("modbus: listening on").empty()) << gateway_->log();
    hold.Release();
  }

  // mbpoll -m tcp, 0-based references, one poll; `type` as mbpoll takes it.
  // `high_first`: 32-bit values with the high word in the first register (-B).
  MbpollAnswer Mbpoll(int unit, int reference, int count, const std::string& type,
                      const std::vector<std::string>& values = {}, bool high_first = false) const {
    std::vector<std::string> args = {"-m", "tcp",
                                     "-0", "-1",
                                     "-o", "10",
                                     "-p", std::to_string(port_),
                                     "-a", std::to_string(unit),
                                     "-r", std::to_string(reference),
                                     "-t", type};
    // mbpoll writes as many values as it is given.
    if (values.empty()) args.insert(args.end(), {"-c", std::to_string(count)});
    if (high_first) args.push_back("-B");
    args.push_back("127.0.0.1");
    if (!values.empty()) args.push_back("--");
    args.insert(args.end(), values.begin(), values.end());
    const ToolRun run = RunTool(testing::FindExecutable("mbpoll"), args, 60s);
    MbpollAnswer answer;
    answer.output = run.out + run.err;
    static const std::regex value(R"(^\[\d+\]:\s+(\S+))");
    std::istringstream lines(answer.output);
    for (std::string line; std::getline(lines, line);) {
      std::smatch match;
      if (std::regex_search(line, match, value)) answer.values.push_back(match[1]);
      if (line.find("failed: ") != std::string::npos) answer.error = line.substr(line.find("failed: ") + 8);
      if (line.find("Connection") != std::string::npos && answer.error.empty()) answer.error = line;
    }
    return answer;
  }

  // pymodbus's answers to `requests` (see pymodbus_client.py).
  std::vector<nlohmann::json> Pymodbus(const nlohmann::json& requests) const {
    const ToolRun run = RunTool("/usr/bin/python3", {kPyClient, std::to_string(port_), requests.dump()}, 60s);
    std::vector<nlohmann::json> answers;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) answers.push_back(nlohmann::json::parse(line, nullptr, false));
    EXPECT_EQ(answers.size(), requests.size()) << run.out << run.err;
    return answers;
  }

  // Reads until the register holds `expected` (a value the PLC got may take a round).
  bool WaitForRegisters(int unit, int address, const std::vector<int>& expected) const {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
      const auto answer = Pymodbus(
          nlohmann::json::array({{{"fc", 3}, {"unit", unit}, {"address", address}, {"count", expected.size()}}}));
      if (!answer.empty() && answer[0].contains("registers") && answer[0]["registers"] == nlohmann::json(expected)) {
        return true;
      }
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  std::unique_ptr<sim::Simulator> press_;
  std::unique_ptr<sim::Simulator> oven_;
  std::unique_ptr<GatewayProcess> gateway_;
  int port_ = 0;
};

TEST_F(ModbusTest, BothClientsReadEveryTypeFromBothModels) {
  StartGateway("");
  ASSERT_TRUE(WaitForRegisters(2, 0, {0x0000, 0x3FC0})) << gateway_->log();
  // mbpoll decodes the types itself: its int and float are two registers, -B high word first.
  struct Case {
    int unit, reference;
    std::string type;
    bool high_first;
    std::string value;
  };
  const std::vector<Case> cases = {
      {1, 0, "0", false, "1"},              // bit as a coil
      {1, 0, "1", false, "1"},              // and as a discrete input
      {1, 0, "4", false, "65000"},          // uint16
      {1, 1, "4", false, "253"},            // int8 -3: its bits in the low byte
      {1, 2, "4", false, "65336"},          // int16 -200 as 16 bits
      {1, 10, "4:int", true, "87672"},      // int32 high word first
      {1, 12, "4:int", false, "-70000"},    // int32 low word first
      {1, 20, "3", false, "77"},            // input registers
      {2, 0, "4:float", false, "1.5"},      // float, low word first
      {2, 5, "0", false, "0"},              // the other model's bit
      {2, 2, "4:int", true, "-294967296"},  // uint32 4000000000, its bits as mbpoll's signed int
  };
  for (const Case& c : cases) {
    const MbpollAnswer answer = Mbpoll(c.unit, c.reference, 1, c.type, {}, c.high_first);
    EXPECT_EQ(answer.values, std::vector<std::string>{c.value})
        << "unit " << c.unit << " ref " << c.reference << " " << c.type << "\n"
        << answer.output;
  }

  const auto answers = Pymodbus(R"([
    {"fc": 1, "unit": 1, "address": 0, "count": 1},
    {"fc": 2, "unit": 2, "address": 5, "count": 1},
    {"fc": 3, "unit": 1, "address": 0, "count": 3},
    {"fc": 3, "unit": 1, "address": 10, "count": 4},
    {"fc": 4, "unit": 1, "address": 20, "count": 1},
    {"fc": 3, "unit": 2, "address": 0, "count": 4}
  ])"_json);
  ASSERT_EQ(answers.size(), 6u);
  EXPECT_EQ(answers[0]["bits"], nlohmann::json({1}));
  EXPECT_EQ(answers[1]["bits"], nlohmann::json({0}));
  EXPECT_EQ(answers[2]["registers"], nlohmann::json({65000, 0xFD, 0xFF38}));
  EXPECT_EQ(answers[3]["registers"], nlohmann::json({0x0001, 0x5678, 0xEE90, 0xFFFE}));
  EXPECT_EQ(answers[4]["registers"], nlohmann::json({77}));
  EXPECT_EQ(answers[5]["registers"], nlohmann::json({0x0000, 0x3FC0, 0xEE6B, 0x2800}));

  // A change in the PLC is readable after a round.
  Set(*press_, "MW12=1234");
  EXPECT_TRUE(WaitForRegisters(1, 0, {1234})) << gateway_->log();
}

TEST_F(ModbusTest, BothClientsWriteEveryTypeIntoThePlcs) {
  StartGateway("writes = true");
  ASSERT_TRUE(WaitForRegisters(2, 0, {0x0000, 0x3FC0})) << gateway_->log();
  // mbpoll: FC 5 (one coil), 6 (one register), 16 (its 32-bit types).
  for (const auto& [unit, reference, type, high_first, value] :
       std::vector<std::tuple<int, int, std::string, bool, std::string>>{
           {1, 0, "0", false, "0"},
           {1, 0, "4", false, "4242"},
           {1, 10, "4:int", true, "-123456"},
           {2, 0, "4:float", false, "-2.25"},
       }) {
    const MbpollAnswer answer = Mbpoll(unit, reference, 1, type, {value}, high_first);
    EXPECT_TRUE(answer.error.empty() && answer.output.find("Written 1 references") != std::string::npos)
        << unit << "/" << reference << " = " << value << "\n"
        << answer.output;
  }
  EXPECT_EQ(press_->Operand("M3.4"), 0);
  EXPECT_EQ(press_->Operand("MW12"), 4242);
  EXPECT_EQ(press_->Operand("MW20"), 0xFFFE);  // -123456 = 0xFFFE1DC0, high word first
  EXPECT_EQ(press_->Operand("MW21"), 0x1DC0);
  EXPECT_EQ(oven_->Operand("MW10"), 0x0000);  // -2.25 = 0xC0100000, low word first
  EXPECT_EQ(oven_->Operand("MW11"), 0xC010);

  // pymodbus: FC 15 and 16 over several points at once, and FC 5 and 6.
  const auto answers = Pymodbus(R"([
    {"fc": 16, "unit": 1, "address": 0, "values": [65535, 128, 32768]},
    {"fc": 16, "unit": 1, "address": 10, "values": [0, 7, 1, 0]},
    {"fc": 15, "unit": 2, "address": 5, "values": [1]},
    {"fc": 5, "unit": 1, "address": 0, "value": 1},
    {"fc": 16, "unit": 2, "address": 2, "values": [65535, 65535]},
    {"fc": 3, "unit": 1, "address": 0, "count": 3}
  ])"_json);
  ASSERT_EQ(answers.size(), 6u);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(answers[i], nlohmann::json({{"ok", true}})) << i;
  EXPECT_EQ(press_->Operand("MW12"), 65535);
  EXPECT_EQ(press_->Operand("MB5.8"), 128);   // int8 -128
  EXPECT_EQ(press_->Operand("MW13"), 32768);  // int16 -32768
  EXPECT_EQ(press_->Operand("MW20"), 0);      // 7, high word first
  EXPECT_EQ(press_->Operand("MW21"), 7);
  EXPECT_EQ(press_->Operand("MW24"), 1);  // 1, low word first
  EXPECT_EQ(press_->Operand("MW25"), 0);
  EXPECT_EQ(oven_->Operand("M3.4"), 1);
  EXPECT_EQ(press_->Operand("M3.4"), 1);
  EXPECT_EQ(oven_->Operand("MW20"), 0xFFFF);
  EXPECT_EQ(oven_->Operand("MW21"), 0xFFFF);
  // What was acknowledged reads back at once.
  EXPECT_EQ(answers[5]["registers"], nlohmann::json({65535, 128, 32768})) << gateway_->log();
  EXPECT_NE(gateway_->WaitForLog("line press: wrote count = 7"), "");
}

TEST_F(ModbusTest, RefusalsAreTheirExceptionsAndWriteNothing) {
  StartGateway("writes = true");
  ASSERT_TRUE(WaitForRegisters(1, 20, {77})) << gateway_->log();
  const auto answers = Pymodbus(R"([
    {"fc": 3, "unit": 9, "address": 0, "count": 1},
    {"fc": 3, "unit": 1, "address": 3, "count": 1},
    {"fc": 3, "unit": 1, "address": 0, "count": 5},
    {"fc": 1, "unit": 1, "address": 1, "count": 1},
    {"fc": 6, "unit": 1, "address": 20, "value": 1},
    {"fc": 6, "unit": 1, "address": 10, "value": 1},
    {"fc": 16, "unit": 1, "address": 11, "values": [1, 2]},
    {"fc": 16, "unit": 1, "address": 12, "values": [1]},
    {"fc": 6, "unit": 1, "address": 1, "value": 256},
    {"fc": 16, "unit": 1, "address": 0, "values": [1, 2, 3, 4]},
    {"fc": 3, "unit": 1, "address": 0, "count": 126}
  ])"_json);
  const std::vector<int> expected = {
      10,  // unknown unit: gateway path unavailable
      2,   // unmapped register
      2,   // a read that reaches an unmapped register
      2,   // unmapped coil
      2,   // read-only point
      3,   // half a 32-bit point (its first register)
      3,   // half a 32-bit point (its second register)
      3,   // a 32-bit point's first register alone in a multiple write
      3,   // a byte point takes 0 to 255
      2,   // a multiple write that reaches an unmapped register writes none of its points
      3,   // more registers than one request may read
  };
  ASSERT_EQ(answers.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(answers[i], nlohmann::json({{"exception", expected[i]}})) << "request " << i;
  }
  EXPECT_EQ(press_->Operand("MW30"), 77);
  EXPECT_EQ(press_->Operand("MW12"), 65000);
  EXPECT_EQ(press_->Operand("MW20"), 1);
  EXPECT_EQ(press_->Operand("MW24"), 0xEE90);
  // An unknown function code: illegal function, from mbpoll's side too (it asks FC 3; the raw frame FC 8).
  RawModbusClient raw(port_);
  ASSERT_TRUE(raw.connected());
  ASSERT_TRUE(raw.Send(ModbusFrame(7, 0, 1, std::string("\x08\x00\x00\x12\x34", 5))));
  EXPECT_EQ(raw.Receive(9), ModbusFrame(7, 0, 1, std::string("\x88\x01", 2)));
  const MbpollAnswer unmapped = Mbpoll(1, 3, 1, "4");
  EXPECT_NE(unmapped.error.find("Illegal data address"), std::string::npos) << unmapped.output;
  const MbpollAnswer unit = Mbpoll(9, 0, 1, "4");
  EXPECT_NE(unit.error.find("Gateway path unavailable"), std::string::npos) << unit.output;
}

TEST_F(ModbusTest, WritesOffAndAStaleLine) {
  StartGateway("");
  ASSERT_TRUE(WaitForRegisters(1, 0, {65000})) << gateway_->log();
  // writes = false: every write is refused as an illegal address.
  const MbpollAnswer write = Mbpoll(1, 0, 1, "4", {"1"});
  EXPECT_NE(write.error.find("Illegal data address"), std::string::npos) << write.output;
  EXPECT_EQ(press_->Operand("MW12"), 65000);

  // The press goes away: its points are stale, the oven's stay readable.
  press_->Stop();
  ASSERT_FALSE(gateway_->WaitForLog("line press: down").empty()) << gateway_->log();
  const auto answers = Pymodbus(R"([
    {"fc": 3, "unit": 1, "address": 0, "count": 1},
    {"fc": 1, "unit": 1, "address": 0, "count": 1},
    {"fc": 3, "unit": 2, "address": 0, "count": 2}
  ])"_json);
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0], nlohmann::json({{"exception", 11}}));
  EXPECT_EQ(answers[1], nlohmann::json({{"exception", 11}}));
  EXPECT_EQ(answers[2]["registers"], nlohmann::json({0x0000, 0x3FC0}));
  const MbpollAnswer stale = Mbpoll(1, 0, 1, "4");
  EXPECT_NE(stale.error.find("failed to respond"), std::string::npos) << stale.output;
}

TEST_F(ModbusTest, AllowedNetworksConnectionLimitAndMalformedFrames) {
  StartGateway("max_connections = 2\nidle_timeout = 5\nallow = [\"127.0.0.1/32\"]");
  ASSERT_TRUE(WaitForRegisters(1, 0, {65000})) << gateway_->log();
  // Malformed frames close their own connection; the other one goes on.
  RawModbusClient steady(port_);
  ASSERT_TRUE(steady.connected());
  for (const std::string& bad :
       {ModbusFrame(1, 1, 1, kReadRegister0),                         // protocol id not 0
        ModbusFrame(1, 0, 1, kReadRegister0 + std::string(1, '\0')),  // a PDU too long for FC 3
        std::string("\x00\x01\x00\x00\x00\x01\x01", 7)}) {            // length 1: no PDU
    RawModbusClient client(port_);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.Send(bad));
    EXPECT_TRUE(client.Closed());
    ASSERT_TRUE(steady.Send(ModbusFrame(2, 0, 1, kReadRegister0)));
    EXPECT_EQ(steady.Receive(11), ModbusFrame(2, 0, 1, std::string("\x03\x02\xfd\xe8", 4)));
  }
  // A frame that stops halfway is waited for, the rest completes it.
  const std::string split = ModbusFrame(3, 0, 1, kReadRegister0);
  ASSERT_TRUE(steady.Send(split.substr(0, 4)));
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(steady.Send(split.substr(4)));
  EXPECT_EQ(steady.Receive(11), ModbusFrame(3, 0, 1, std::string("\x03\x02\xfd\xe8", 4)));

  // Two connections at most: a third is closed at once, logged once.
  RawModbusClient second(port_);
  ASSERT_TRUE(second.connected());
  for (RawModbusClient* client : {&steady, &second}) {
    ASSERT_TRUE(client->Send(ModbusFrame(4, 0, 1, kReadRegister0)));
    EXPECT_EQ(client->Receive(11).size(), 11u);
  }
  for (int i = 0; i < 2; ++i) {
    RawModbusClient third(port_);
    EXPECT_TRUE(third.Closed());
  }
  EXPECT_FALSE(gateway_->WaitForLog("the most modbus.max_connections allows").empty());
  // Idle connections are closed after idle_timeout; then there is room again.
  EXPECT_TRUE(steady.Closed());
  EXPECT_TRUE(second.Closed());
  EXPECT_EQ(Mbpoll(1, 0, 1, "4").values, std::vector<std::string>{"65000"});
  gateway_->Signal(SIGTERM);
  const ToolRun run = gateway_->Finish();
  EXPECT_EQ(Occurrences(run.out, "the most modbus.max_connections allows"), 1u) << run.out;
  // Three malformed frames, one line in the log: the first.
  EXPECT_EQ(Occurrences(run.out, "modbus: closed a connection from 127.0.0.1: "), 1u) << run.out;
  EXPECT_EQ(Occurrences(run.out, "modbus: closed a connection from 127.0.0.1: protocol id 1 is not 0"), 1u) << run.out;
}

// A write the PLC refuses is exception 04; one it does not answer 0B. The
// points are polled once a minute, so the faults meet the write.
TEST_F(ModbusTest, WriteThePlcRefusesOrDoesNotAnswer) {
  std::string config = Lines(folder_.path());
  for (size_t at = config.find("period = 0.1"); at != std::string::npos; at = config.find("period = 0.1")) {
    config.replace(at, 12, "period = 60");
  }
  PortHold hold;
  port_ = hold.port();
  gateway_ = std::make_unique<GatewayProcess>(
      WriteFile("gateway.toml", BrokerSection("plant") + "[modbus]\nlisten = \"127.0.0.1:" + std::to_string(port_) +
                                    "\"\nwrites = true\n" + config));
  ASSERT_FALSE(gateway_->WaitForLog("modbus: listening on").empty()) << gateway_->log();
  hold.Release();
  ASSERT_TRUE(WaitForRegisters(1, 0, {65000})) << gateway_->log();
  sim::Fault refuse;
  refuse.kind = sim::FaultKind::kNackPermission;
  press_->Script({refuse, refuse, refuse, refuse, refuse, refuse, refuse, refuse});
  auto answers = Pymodbus(R"([{"fc": 6, "unit": 1, "address": 0, "value": 1}])"_json);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], nlohmann::json({{"exception", 4}})) << gateway_->log();
  EXPECT_EQ(press_->Operand("MW12"), 65000);

  sim::Fault silent;
  silent.kind = sim::FaultKind::kNoReply;
  press_->Script(std::vector<sim::Fault>(200, silent));
  answers = Pymodbus(R"([{"fc": 6, "unit": 1, "address": 0, "value": 2}])"_json);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], nlohmann::json({{"exception", 11}})) << gateway_->log();
  EXPECT_FALSE(gateway_->WaitForLog("line press: down").empty()) << gateway_->log();
}

// A write waits for the PLC on its own connection; the others are served
// meanwhile. The PLC takes 1 s over each telegram of the write.
TEST_F(ModbusTest, ReadsAreServedWhileAWriteWaitsForThePlc) {
  std::string config = Lines(folder_.path());
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"period = 0.1", "period = 60"}, {"timeout_ms = 100", "timeout_ms = 3000"}}) {
    for (size_t at = config.find(from); at != std::string::npos; at = config.find(from))
      config.replace(at, from.size(), to);
  }
  PortHold hold;
  port_ = hold.port();
  gateway_ = std::make_unique<GatewayProcess>(
      WriteFile("gateway.toml", BrokerSection("plant") + "[modbus]\nlisten = \"127.0.0.1:" + std::to_string(port_) +
                                    "\"\nwrites = true\n" + config));
  ASSERT_FALSE(gateway_->WaitForLog("modbus: listening on").empty()) << gateway_->log();
  hold.Release();
  ASSERT_TRUE(WaitForRegisters(1, 0, {65000})) << gateway_->log();
  sim::Fault slow;
  slow.kind = sim::FaultKind::kDelay;
  slow.param = 1000;
  press_->Script({slow, slow, slow});
  RawModbusClient writer(port_);
  RawModbusClient reader(port_);
  ASSERT_TRUE(writer.connected() && reader.connected());
  const std::string write = ModbusFrame(1, 0, 1, std::string("\x06\x00\x00\x00\x2a", 5));
  ASSERT_TRUE(writer.Send(write));
  for (uint16_t t = 0; t < 3; ++t) {
    ASSERT_TRUE(reader.Send(ModbusFrame(t, 0, 2, std::string("\x03\x00\x00\x00\x02", 5))));
    EXPECT_EQ(reader.Receive(13), ModbusFrame(t, 0, 2, std::string("\x03\x04\x00\x00\x3f\xc0", 6)));
  }
  EXPECT_TRUE(writer.NothingYet()) << "the write was answered before the PLC took it";
  EXPECT_EQ(writer.Receive(write.size()), write) << gateway_->log();
  EXPECT_EQ(press_->Operand("MW12"), 42);
}

// One event loop serves every client: pipelined requests on many connections
// are each answered in order, while one client holds half a frame.
TEST_F(ModbusTest, ManyClientsAtOnceAndOneThatStopsHalfway) {
  StartGateway("max_connections = 40");
  ASSERT_TRUE(WaitForRegisters(1, 0, {65000})) << gateway_->log();
  RawModbusClient slow(port_);
  ASSERT_TRUE(slow.connected());
  const std::string slow_frame = ModbusFrame(77, 0, 2, std::string("\x03\x00\x00\x00\x02", 5));
  ASSERT_TRUE(slow.Send(slow_frame.substr(0, 9)));
  std::vector<std::unique_ptr<RawModbusClient>> clients;
  for (int c = 0; c < 32; ++c) {
    clients.push_back(std::make_unique<RawModbusClient>(port_));
    ASSERT_TRUE(clients.back()->connected()) << c;
  }
  auto read = [](int transaction) {
    return ModbusFrame(static_cast<uint16_t>(transaction), 0, 1, std::string("\x03\x00\x00\x00\x03", 5));
  };
  auto answer = [](int transaction) {
    return ModbusFrame(static_cast<uint16_t>(transaction), 0, 1, std::string("\x03\x06\xfd\xe8\x00\xfd\xff\x38", 8));
  };
  for (size_t c = 0; c < clients.size(); ++c) {
    std::string requests;
    for (int r = 0; r < 5; ++r) requests += read(static_cast<int>(c * 10) + r);
    ASSERT_TRUE(clients[c]->Send(requests)) << c;
  }
  for (size_t c = 0; c < clients.size(); ++c) {
    std::string expected;
    for (int r = 0; r < 5; ++r) expected += answer(static_cast<int>(c * 10) + r);
    EXPECT_EQ(clients[c]->Receive(expected.size()), expected) << "client " << c;
  }
  ASSERT_TRUE(slow.Send(slow_frame.substr(9)));
  EXPECT_EQ(slow.Receive(13), ModbusFrame(77, 0, 2, std::string("\x03\x04\x00\x00\x3f\xc0", 6)));
}

// SIGHUP: a new [modbus] starts the server anew on its port; a new map is
// served by the server that runs, its connections kept.
TEST_F(ModbusTest, ReloadTakesTheNewSectionAndMap) {
  StartGateway("");
  ASSERT_TRUE(WaitForRegisters(1, 0, {65000})) << gateway_->log();
  const std::string path = Path("gateway.toml");
  auto rewrite = [&](const std::string& from, const std::string& to) {
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    ASSERT_NE(text.find(from), std::string::npos) << from;
    text.replace(text.find(from), from.size(), to);
    WriteFile("gateway.toml", text);
    gateway_->Signal(SIGHUP);
  };
  rewrite("\"127.0.0.1:" + std::to_string(port_) + "\"\n",
          "\"127.0.0.1:" + std::to_string(port_) + "\"\nwrites = true\n");
  ASSERT_FALSE(gateway_->WaitForLog("writes allowed").empty()) << gateway_->log();
  const auto written = Pymodbus(R"([{"fc": 6, "unit": 1, "address": 0, "value": 321}])"_json);
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0], nlohmann::json({{"ok", true}})) << gateway_->log();
  EXPECT_EQ(press_->Operand("MW12"), 321);

  RawModbusClient kept(port_);
  ASSERT_TRUE(kept.connected());
  rewrite("  modbus_register = 0\n", "  modbus_register = 50\n");
  ASSERT_TRUE(WaitForRegisters(1, 50, {321})) << gateway_->log();
  // A point polled once a minute is served on through the reload.
  const auto fixed = Pymodbus(R"([{"fc": 4, "unit": 1, "address": 20, "count": 1}])"_json);
  ASSERT_EQ(fixed.size(), 1u);
  EXPECT_EQ(fixed[0], nlohmann::json({{"registers", {77}}})) << gateway_->log();
  const std::string read_old = ModbusFrame(9, 0, 1, kReadRegister0);
  ASSERT_TRUE(kept.Send(read_old));
  EXPECT_EQ(kept.Receive(9), ModbusFrame(9, 0, 1, std::string("\x83\x02", 2)));
}

TEST_F(ModbusTest, AddressesOutsideAllowAreRefusedAndLoggedOnce) {
  StartGateway("allow = [\"10.0.0.0/8\", \"::1/128\"]");
  for (int i = 0; i < 3; ++i) {
    const MbpollAnswer answer = Mbpoll(1, 0, 1, "4");
    EXPECT_TRUE(answer.values.empty()) << answer.output;
  }
  const auto refused = Pymodbus(R"([{"fc": 3, "unit": 1, "address": 0, "count": 1}])"_json);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_TRUE(refused[0].contains("error")) << refused[0];
  gateway_->Signal(SIGTERM);
  const ToolRun run = gateway_->Finish();
  EXPECT_EQ(Occurrences(run.out, "refused a connection from 127.0.0.1: not in modbus.allow"), 1u) << run.out;
}

}  // namespace
}  // namespace tavro::test
