// tavro-gateway against what a plant's network may send it and what its PLCs
// may hold: payloads too large, too deep or malformed, endless ids, topics
// of the wrong shape, floats that are no numbers. The gateway answers or
// logs each, writes nothing it was not asked for, and stays up.
#include <signal.h>

#include <cfloat>
#include <map>
#include <thread>

#include "tests/gateway/gateway_fixture.h"

namespace tavro::test {
namespace {

constexpr size_t kIdCap = 128;  // the longest id README promises

class GatewayHostile : public GatewayTest {
 protected:
  void SetUp() override {
    GatewayTest::SetUp();
    if (IsSkipped()) return;
    StartBroker();
    plc_ = StartPlc(sim::Model::kPs306, Path("plc0"));
    for (const char* set : {"MW12=100", "M3.4=0", "MW10=0x0000", "MW11=0x3FC0"}) Set(set);
    config_ = WriteFile("gateway.toml", BrokerSection("plant") + R"(
[[line]]
name = "press"
port = ")" + Path("plc0") + R"("
model = "ps306"
timeout_ms = 100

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
  name = "level"
  operand = "MW10"
  type = "float"
  period = 0.2
  writable = true

  [[line.point]]
  name = "total"
  operand = "MW20"
  type = "uint32"
  period = 0.2
  writable = true
)");
  }

  void Set(const std::string& assignment) {
    std::string error;
    ASSERT_TRUE(plc_->SetOperand(assignment, &error)) << error;
  }

  std::unique_ptr<sim::Simulator> plc_;
  std::string config_;
};

struct PayloadCase {
  const char* what;
  std::string topic;  // below plant/
  std::string payload;
  nlohmann::json id;  // what the result carries
  std::string reason;
};

std::string Nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST_F(GatewayHostile, HostilePayloadsAreRefusedBoundedAndNeverWritten) {
  auto client = Subscriber("plant/#");
  auto writer = std::make_unique<MqttClient>(kHost, broker_->port());
  ASSERT_TRUE(writer->connected()) << writer->error();
  // Waiting at the broker for every start of the gateway.
  ASSERT_TRUE(writer->Publish("plant/press/speed/set", Nested(70000), 1, true));
  GatewayProcess gateway(config_);
  EXPECT_TRUE(client->WaitFor("plant/press/speed/set/result", ResultIs(nullptr, "retained"))) << gateway.log();
  ASSERT_TRUE(client->WaitFor("plant/press/speed", ValueIs(100))) << gateway.log();
  ASSERT_TRUE(writer->Publish("plant/press/speed/set", "", 1, true));

  const std::string long_id(kIdCap + 1, 'i');
  const std::string mib_id(1 << 20, 'm');
  const std::vector<PayloadCase> cases = {
      {"70,000 nested arrays", "press/speed/set", Nested(70000), nullptr, "bad-payload"},
      {"70,000 nested arrays to an unknown point", "press/nope/set", Nested(70000), nullptr, "bad-payload"},
      {"nested objects in the value", "press/speed/set", R"({"value":)" + std::string(1000, '{'), nullptr,
       "bad-payload"},
      {"nesting within a request's bounds, of the wrong kind", "press/speed/set", R"({"value": [[[1]]], "id": "n"})",
       "n", "bad-payload"},
      {"more than 4 KiB", "press/speed/set", "1" + std::string(5000, ' '), nullptr, "bad-payload"},
      {"an id of a MiB", "press/speed/set", R"({"value": 1, "id": ")" + mib_id + "\"}", nullptr, "bad-payload"},
      {"an id over the cap", "press/speed/set", R"({"value": 1, "id": ")" + long_id + "\"}", nullptr, "bad-payload"},
      {"NUL bytes and junk after a number", "press/speed/set", std::string("12\0\0junk", 8), nullptr, "bad-payload"},
      {"empty", "press/speed/set", "", nullptr, "bad-payload"},
      {"a key twice", "press/speed/set", R"({"value": 2, "value": 3, "id": "twice"})", nullptr, "bad-payload"},
      {"true for a word", "press/speed/set", R"({"value": true, "id": "b1"})", "b1", "bad-payload"},
      {"false for a float", "press/level/set", "false", nullptr, "bad-payload"},
      {"beyond the float range", "press/level/set", R"({"value": 3.5e38, "id": "f1"})", "f1", "out-of-range"},
  };
  const uint64_t writes_before = plc_->counters().write_requests;
  for (const PayloadCase& c : cases) {
    SCOPED_TRACE(c.what);
    client->Clear();
    ASSERT_TRUE(writer->Publish("plant/" + c.topic, c.payload));
    const auto result = client->WaitFor("plant/" + c.topic + "/result", ResultIs(c.id, c.reason));
    ASSERT_TRUE(result) << "no result; log:\n" << gateway.log().substr(0, 20000);
    EXPECT_LT(result->payload.size(), 1000u) << "the result echoes the payload";
    EXPECT_FALSE(Json(*result)["error"].get<std::string>().empty()) << result->payload;
  }
  EXPECT_EQ(plc_->counters().write_requests, writes_before) << "a refused write reached the PLC";
  EXPECT_EQ(plc_->Operand("MW12"), 100);

  // Sets on topics with a level more or less are no requests: told once each.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(writer->Publish("plant/press/speed/extra/set", "5"));
    ASSERT_TRUE(writer->Publish("plant/hall/press/speed/x/set", "5"));
  }
  ASSERT_FALSE(gateway.WaitForLog("ignored a message on plant/hall/press/speed/x/set").empty()) << gateway.log();
  // What is accepted at the edges: an id of the longest length, a bit given
  // as true, the largest float the gateway publishes, written back.
  const std::string longest_id(kIdCap, 'k');
  ASSERT_TRUE(writer->Publish("plant/press/speed/set", R"({"value": 7, "id": ")" + longest_id + "\"}"));
  EXPECT_TRUE(client->WaitFor("plant/press/speed/set/result", ResultIs(longest_id, ""))) << gateway.log();
  EXPECT_EQ(plc_->Operand("MW12"), 7);
  ASSERT_TRUE(writer->Publish("plant/press/run/set", R"({"value": true, "id": "bit"})"));
  EXPECT_TRUE(client->WaitFor("plant/press/run/set/result", ResultIs("bit", ""))) << gateway.log();
  EXPECT_EQ(plc_->Operand("M3.4"), 1);
  ASSERT_TRUE(writer->Publish("plant/press/level/set", R"({"value": 3.4028235e+38, "id": "max"})"));
  EXPECT_TRUE(client->WaitFor("plant/press/level/set/result", ResultIs("max", ""))) << gateway.log();
  const auto largest = client->WaitFor("plant/press/level", ValueIs(3.4028235e+38));
  ASSERT_TRUE(largest) << gateway.log();
  client->Clear();
  ASSERT_TRUE(writer->Publish("plant/press/level/set", R"({"value": )" + Json(*largest)["value"].dump() + "}"));
  EXPECT_TRUE(client->WaitFor("plant/press/level/set/result", ResultIs(nullptr, ""))) << gateway.log();

  EXPECT_EQ(Occurrences(gateway.log(), "ignored a message on plant/press/speed/extra/set"), 1u) << gateway.log();
  EXPECT_EQ(Occurrences(gateway.log(), "ignored a message on plant/hall/press/speed/x/set"), 1u) << gateway.log();
  size_t longest_line = 0;
  for (size_t at = 0, end; at < gateway.log().size(); at = end + 1) {
    end = gateway.log().find('\n', at);
    if (end == std::string::npos) end = gateway.log().size();
    longest_line = std::max(longest_line, end - at);
  }
  EXPECT_LT(longest_line, 2000u) << "a log line echoes a payload";
  gateway.Signal(SIGTERM);
  const ToolRun run = gateway.Finish();
  EXPECT_EQ(run.exit_code, 0) << run.out.substr(0, 20000);
}

TEST_F(GatewayHostile, EndlessIdsDoNotGrowTheMemory) {
  auto client = Subscriber("plant/+/+/set/result");
  GatewayProcess gateway(config_);
  ASSERT_FALSE(gateway.WaitForLog("line press: up").empty()) << gateway.log();
  std::this_thread::sleep_for(1s);
  const size_t before = gateway.ResidentBytes();
  ASSERT_GT(before, 0u);
  auto writer = std::make_unique<MqttClient>(kHost, broker_->port());
  constexpr int kSets = 60;
  for (int i = 0; i < kSets; ++i) {
    const std::string id = std::to_string(i) + std::string(1 << 20, 'x');
    ASSERT_TRUE(writer->Publish("plant/press/speed/set", R"({"value": 1, "id": ")" + id + "\"}"));
  }
  ASSERT_TRUE(writer->Publish("plant/press/speed/set", R"({"value": 1, "id": "last"})"));
  ASSERT_TRUE(client->WaitFor("plant/press/speed/set/result", ResultIs("last", ""), 60s)) << gateway.log();
  size_t refused = 0;
  for (const Message& message : client->Messages()) refused += Json(message).value("reason", "") == "bad-payload";
  EXPECT_EQ(refused, static_cast<size_t>(kSets));
  const size_t after = gateway.ResidentBytes();
  // Remembering each id would take 2 MiB per set.
  EXPECT_LT(after, before + (40u << 20) + GatewayProcess::kSanitizerSlack) << before << " -> " << after;
}

// Both words of a 32-bit point in one telegram: the PLC holds the old value
// or the new one, never half of each.
TEST_F(GatewayHostile, A32BitPointIsWrittenWithOneTelegram) {
  auto client = Subscriber("plant/press/total/#");
  GatewayProcess gateway(config_);
  ASSERT_TRUE(client->WaitFor("plant/press/total", ValueIs(0))) << gateway.log();
  auto writer = std::make_unique<MqttClient>(kHost, broker_->port());
  const uint64_t writes_before = plc_->counters().write_requests;
  ASSERT_TRUE(writer->Publish("plant/press/total/set", R"({"value": 305419896, "id": "t"})"));
  ASSERT_TRUE(client->WaitFor("plant/press/total/set/result", ResultIs("t", ""))) << gateway.log();
  EXPECT_EQ(plc_->counters().write_requests, writes_before + 1);
  EXPECT_EQ(plc_->Operand("MW20"), 0x5678);
  EXPECT_EQ(plc_->Operand("MW21"), 0x1234);
}

// A float point that holds a not-a-number or an infinity: published as text
// a consumer tells from "no value" (null), once per change of its bits.
TEST_F(GatewayHostile, NotANumberAndInfinityArePublishedOncePerChange) {
  Set("MW11=0x7FC0");
  auto client = Subscriber("plant/press/level");
  GatewayProcess gateway(config_);
  ASSERT_TRUE(client->WaitFor("plant/press/level", ValueIs("NaN"))) << gateway.log();
  std::this_thread::sleep_for(2s);  // ten rounds
  EXPECT_EQ(client->Messages().size(), 1u) << client->Messages().back().payload;

  struct Change {
    const char* high_word;
    const char* low_word;
    nlohmann::json published;
  };
  const std::vector<Change> changes = {{"0x7F80", "0x0000", "Infinity"},
                                       {"0xFF80", "0x0000", "-Infinity"},
                                       {"0x7FC0", "0x0000", "NaN"},
                                       {"0x7FC0", "0x0001", "NaN"},  // another not-a-number
                                       {"0x3FC0", "0x0000", 1.5}};
  for (const Change& change : changes) {
    SCOPED_TRACE(change.published.dump());
    client->Clear();
    Set(std::string("MW10=") + change.low_word);
    Set(std::string("MW11=") + change.high_word);
    ASSERT_TRUE(client->WaitFor("plant/press/level", ValueIs(change.published))) << gateway.log();
    std::this_thread::sleep_for(1500ms);
    size_t published = 0;
    for (const Message& message : client->Messages()) published += ValueIs(change.published)(message);
    EXPECT_EQ(published, 1u);
  }
}

// A PLC on a paced line that takes its time to answer, so that writes queue up.
class GatewayLoad : public GatewayTest {
 protected:
  void SetUp() override {
    GatewayTest::SetUp();
    if (IsSkipped()) return;
    StartBroker();
    sim::Options options;
    options.model = sim::Model::kPs32;
    options.link_path = Path("plc0");
    options.pace_baud = 9600;
    options.turnaround_ms = Turnaround();
    plc_ = StartPlc(std::move(options));
    std::string error;
    ASSERT_TRUE(plc_->SetOperand("MW40=1", &error)) << error;
    config_ = WriteFile("gateway.toml", BrokerSection("plant") + R"(
[[line]]
name = "press"
port = ")" + Path("plc0") + R"("
model = "ps32"
timeout_ms = 600
reopen_max = 1

  [[line.point]]
  name = "speed"
  operand = "MW12"
  period = 0.2
  writable = true

  [[line.point]]
  name = "other"
  operand = "MW40"
  period = 0.2
)");
  }

  // How long the PLC thinks before each answer.
  virtual int Turnaround() const { return 40; }

  // Sends `count` sets with ids w0, w1, ... as fast as the broker takes them.
  void Storm(MqttClient& writer, int count) {
    for (int i = 0; i < count; ++i) {
      ASSERT_TRUE(writer.Publish("plant/press/speed/set",
                                 R"({"value": )" + std::to_string(i) + R"(, "id": "w)" + std::to_string(i) + "\"}"));
    }
  }

  // The results received so far, by reason ("done" for accepted ones).
  static std::map<std::string, int> Results(const MqttClient& client) {
    std::map<std::string, int> reasons;
    for (const Message& message : client.Messages()) {
      if (message.topic != "plant/press/speed/set/result") continue;
      const nlohmann::json json = Json(message);
      ++reasons[json.value("ok", false) ? "done" : json.value("reason", "?")];
    }
    return reasons;
  }

  static int Total(const std::map<std::string, int>& reasons) {
    int total = 0;
    for (const auto& [reason, count] : reasons) total += count;
    return total;
  }

  // Waits until `count` results arrived.
  static bool WaitForResults(const MqttClient& client, int count, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (Total(Results(client)) < count) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

  std::unique_ptr<sim::Simulator> plc_;
  std::string config_;
};

// Writes beyond the queue's bound are refused at once; while the others are
// carried out the line keeps polling and publishing its status.
TEST_F(GatewayLoad, AWriteStormNeitherGrowsTheQueueNorStarvesThePoll) {
  auto client = Subscriber("plant/#");
  GatewayProcess gateway(config_);
  ASSERT_TRUE(client->WaitFor("plant/press/other", ValueIs(1))) << gateway.log();
  auto writer = std::make_unique<MqttClient>(kHost, broker_->port());
  client->Clear();
  constexpr int kSets = 200;
  const auto started = std::chrono::steady_clock::now();
  Storm(*writer, kSets);
  std::string error;
  ASSERT_TRUE(plc_->SetOperand("MW40=2", &error)) << error;
  const auto other = client->WaitFor("plant/press/other", ValueIs(2), 10s);
  ASSERT_TRUE(other) << "the other point was not polled during the writes";
  const int answered_by_then = Results(*client)["done"];
  ASSERT_TRUE(WaitForResults(*client, kSets, 120s)) << gateway.log().substr(0, 5000);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
  auto reasons = Results(*client);
  EXPECT_EQ(Total(reasons), kSets);
  EXPECT_GT(reasons["busy"], 0);
  EXPECT_EQ(reasons["done"] + reasons["busy"], kSets);
  EXPECT_LT(answered_by_then, reasons["done"]) << "the point was published only after the writes";
  EXPECT_EQ(plc_->counters().write_requests, static_cast<uint64_t>(reasons["done"]));
  // A status every status_interval (1 s) while the writes went on.
  int statuses = 0;
  for (const Message& message : client->Messages()) statuses += message.topic == "plant/press/status";
  EXPECT_GE(statuses, seconds.count() / 3) << "statuses in " << seconds.count() << " s of writes";
}

// Each write with its read-back takes half a second.
class GatewaySlowPlc : public GatewayLoad {
 protected:
  int Turnaround() const override { return 250; }
};

// A PLC that falls silent in a burst: the first write that gets no answer
// takes the line down, and the waiting writes are answered at once.
TEST_F(GatewaySlowPlc, APlcSilentInABurstTakesTheLineDown) {
  auto client = Subscriber("plant/#");
  GatewayProcess gateway(config_);
  ASSERT_TRUE(client->WaitFor("plant/press/other", ValueIs(1))) << gateway.log();
  auto writer = std::make_unique<MqttClient>(kHost, broker_->port());
  client->Clear();
  Storm(*writer, 40);
  ASSERT_TRUE(client->WaitFor("plant/press/speed/set/result", ResultIs("w0", ""))) << gateway.log();
  sim::FaultRates silent;
  silent.no_reply = 1;
  plc_->SetRates(silent);
  EXPECT_TRUE(client->WaitFor(
      "plant/press/status", [](const Message& m) { return Json(m).value("state", "") == "down"; }, 30s))
      << gateway.log();
  ASSERT_TRUE(WaitForResults(*client, 40, 30s)) << gateway.log();
  auto reasons = Results(*client);
  EXPECT_GE(reasons["line-down"], 30) << "the writes failed one by one";
  EXPECT_LE(reasons["failed"], 1);
}

// SIGTERM: the write in progress is finished, the waiting ones answered
// `stopping`, and the gateway is gone well within its bound.
TEST_F(GatewaySlowPlc, StopAnswersWaitingWritesAndEndsWithinItsBound) {
  auto client = Subscriber("plant/#");
  GatewayProcess gateway(config_);
  ASSERT_TRUE(client->WaitFor("plant/press/other", ValueIs(1))) << gateway.log();
  auto writer = std::make_unique<MqttClient>(kHost, broker_->port());
  client->Clear();
  Storm(*writer, 40);
  ASSERT_TRUE(client->WaitFor("plant/press/speed/set/result", ResultIs("w0", ""))) << gateway.log();
  const auto signalled = std::chrono::steady_clock::now();
  gateway.Signal(SIGTERM);
  const ToolRun run = gateway.Finish(60s);
  const auto took = std::chrono::steady_clock::now() - signalled;
  EXPECT_EQ(run.exit_code, 0) << run.out;
  EXPECT_LT(took, 15s) << "the documented bound";
  EXPECT_TRUE(client->WaitFor("plant/status", PayloadIs("offline")));
  ASSERT_TRUE(WaitForResults(*client, 40, 10s)) << run.out;
  auto reasons = Results(*client);
  EXPECT_EQ(reasons["done"] + reasons["stopping"], 40);
  EXPECT_GT(reasons["stopping"], 0);
  EXPECT_EQ(plc_->counters().write_requests, static_cast<uint64_t>(reasons["done"]));
}

}  // namespace
}  // namespace tavro::test
