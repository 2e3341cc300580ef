// tavro-gateway with its line behind ser2net, in raw and RFC 2217 mode, the
// simulated PLC on ser2net's serial side: values and writes through the
// device server, and ser2net killed and started again: the line goes down
// and comes back by itself. The same behind the simulator's own TCP port.
#include "tests/gateway/gateway_fixture.h"
#include "testsupport/ser2net.h"

namespace tavro::test {
namespace {

// The same gateway fixture, run once per Ser2net mode listed in INSTANTIATE_TEST_SUITE_P below.
class GatewayThroughSer2net : public GatewayTest, public ::testing::WithParamInterface<Ser2net::Mode> {};

// timeout_ms = 100 and period = 0.2 keep reads and the noticing of a lost server quick. The serial
// settings are given explicitly, not left to the defaults.
std::string OneLine(const std::string& port) {
  return R"(
[[line]]
name = "press"
port = ")" +
         port + R"("
model = "ps32"
baud = 19200
parity = "even"
stop_bits = 1
timeout_ms = 100
reopen_max = 2

  [[line.point]]
  name = "speed"
  operand = "MW12"
  period = 0.2
  writable = true

  [[line.point]]
  name = "mask"
  operand = "MB5.8"
  period = 0.2
)";
}

auto StateIs(const std::string& state) {
  // Matches a status message whose JSON "state" field equals `state`. A message without that field
  // compares as "".
  return [state](const Message& m) { return Json(m).value("state", "") == state; };
}

TEST_P(GatewayThroughSer2net, ValuesWritesAndTheServerGoingAwayAndComingBack) {
  // Missing() returns an empty string when ser2net is usable, and otherwise the reason for
  // skipping.
  if (const std::string missing = Ser2net::Missing(); !missing.empty()) GTEST_SKIP() << missing;
  StartBroker();
  auto plc = StartPlc(sim::Model::kPs32, "");
  std::string error;
  ASSERT_TRUE(plc->SetOperand("MW12=0x1234", &error)) << error;
  ASSERT_TRUE(plc->SetOperand("MB5.8=0xFF", &error)) << error;
  // ser2net serves the simulator's serial port. The gateway's line gets server.url() in place of a
  // device path, so every read and write goes through ser2net.
  Ser2net server(plc->port_path(), GetParam(), folder_.path());
  ASSERT_TRUE(server.Start(&error)) << error;

  auto client = Subscriber("plant/#");
  GatewayProcess gateway(WriteFile("gateway.toml", BrokerSection("plant") + OneLine(server.url())));
  ASSERT_TRUE(client->WaitFor("plant/press/speed", ValueIs(0x1234))) << gateway.log();
  EXPECT_TRUE(client->WaitFor("plant/press/mask", ValueIs(0xFF))) << gateway.log();
  auto writer = std::make_unique<MqttClient>(kHost, broker_->port());
  // 65535 is the largest uint16, so the write and the read-back both cover the full 16-bit range.
  // The id "w1" must come back in the result.
  ASSERT_TRUE(writer->Publish("plant/press/speed/set", R"({"value": 65535, "id": "w1"})"));
  EXPECT_TRUE(client->WaitFor("plant/press/speed/set/result", ResultIs("w1", ""))) << gateway.log();
  // The write is checked in the simulator too, not only in the gateway's answer.
  EXPECT_EQ(plc->Operand("MW12").value_or(0), 0xFFFF);
  EXPECT_TRUE(client->WaitFor("plant/press/speed", ValueIs(0xFFFF))) << gateway.log();

  // With the server gone the gateway must report the line down and publish the last value again
  // marked "stale", not drop it.
  server.Kill();
  EXPECT_TRUE(client->WaitFor("plant/press/status", StateIs("down"))) << gateway.log();
  EXPECT_TRUE(client->WaitFor("plant/press/speed", ValueIs(0xFFFF, "stale"))) << gateway.log();
  EXPECT_FALSE(gateway.WaitForLog("line press: down").empty());

  // The value changes while the line is down, so 0x4321 can only arrive through a fresh read after
  // the line comes back.
  ASSERT_TRUE(plc->SetOperand("MW12=0x4321", &error)) << error;
  // Clears the messages received so far, so the waits below cannot be met by the messages from
  // before the kill.
  client->Clear();
  ASSERT_TRUE(server.Start(&error)) << error;
  // The longer 60 s wait leaves room for the gateway to retry and reopen the line.
  EXPECT_TRUE(client->WaitFor("plant/press/speed", ValueIs(0x4321), 60s)) << gateway.log();
  EXPECT_TRUE(client->WaitFor("plant/press/status", StateIs("up"))) << gateway.log();
}

// The same with the simulator serving raw TCP itself (tavro-sim --listen):
// stopped and started again on its port.
TEST_F(GatewayTest, LineOnTheSimulatorsTcpPortGoesDownAndComesBack) {
  StartBroker();
  sim::Options options;
  options.model = sim::Model::kPs32;
  // Port 0 lets the system pick a free TCP port. plc->port_path() then names the address, which
  // the line uses as its port.
  options.listen = "127.0.0.1:0";
  auto plc = StartPlc(options);
  std::string error;
  ASSERT_TRUE(plc->SetOperand("MW12=0x1234", &error)) << error;
  auto client = Subscriber("plant/#");
  GatewayProcess gateway(WriteFile("gateway.toml", BrokerSection("plant") + OneLine(plc->port_path())));
  ASSERT_TRUE(client->WaitFor("plant/press/speed", ValueIs(0x1234))) << gateway.log();
  // Stop and Start keep the same plc object, and the test reuses the same port_path in the
  // unchanged configuration, so the gateway must find the simulator again at the address it
  // already had.
  plc->Stop();
  EXPECT_TRUE(client->WaitFor("plant/press/status", StateIs("down"))) << gateway.log();
  ASSERT_TRUE(plc->SetOperand("MW12=0x4321", &error)) << error;
  client->Clear();
  ASSERT_TRUE(plc->Start(&error)) << error;
  EXPECT_TRUE(client->WaitFor("plant/press/speed", ValueIs(0x4321), 60s)) << gateway.log();
  EXPECT_TRUE(client->WaitFor("plant/press/status", StateIs("up"))) << gateway.log();
}

// Names the instances "Raw" and "Rfc2217" so that failures tell the modes apart.
INSTANTIATE_TEST_SUITE_P(Modes, GatewayThroughSer2net, ::testing::Values(Ser2net::Mode::kRaw, Ser2net::Mode::kRfc2217),
                         [](const auto& mode) { return mode.param == Ser2net::Mode::kRaw ? "Raw" : "Rfc2217"; });

}  // namespace
}  // namespace tavro::test
