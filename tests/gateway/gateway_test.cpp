// tavro-gateway as a process between simulated PLCs on pseudo-terminals and a
// real mosquitto broker: values, writes, a line and the broker going away,
// users, ACL and TLS, several gateways on one broker, reload and shutdown.
#include <signal.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>

#include "tests/gateway/gateway_fixture.h"

namespace tavro::test {
namespace {

// This fixture provides a test's own broker, two simulators running in this process with known
// values, and the configuration file. Every test built on it starts from those same values.
class GatewayValues : public GatewayTest {
 protected:
  void SetUp() override {
    GatewayTest::SetUp();
    // Without this early return, a test that SetUp skipped would still try to start mosquitto.
    if (IsSkipped()) return;
    StartBroker();
    press_ = StartPlc(sim::Model::kPs32, Path("plc0"));
    oven_ = StartPlc(sim::Model::kPs306, Path("plc1"));
    // These values give the expected readings. 0x1234 is 4660. 0xFD read as int8 is -3. MW20 and
    // MW21 together give the int32 0x15678, with the low word first.
    for (const char* set : {"MW12=0x1234", "M3.4=1", "MB5.8=0xFD", "MW20=0x5678", "MW21=0x0001"}) Set(*press_, set);
    // 1.5 as a float, low word first.
    for (const char* set : {"MW10=0x0000", "MW11=0x3FC0", "MW30=500"}) Set(*oven_, set);
    // The file is written once here. Tests that call WriteFile with "gateway.toml" overwrite this
    // same path.
    config_ = WriteFile("gateway.toml", BrokerSection("plant") + TwoLines(folder_.path()));
  }

  // A failing ASSERT_TRUE here returns only from Set, so the test body keeps running after the
  // failure is recorded.
  static void Set(sim::Simulator& plc, const std::string& assignment) {
    std::string error;
    ASSERT_TRUE(plc.SetOperand(assignment, &error)) << error;
  }

  std::unique_ptr<sim::Simulator> press_;
  std::unique_ptr<sim::Simulator> oven_;
  std::string config_;
};

TEST_F(GatewayValues, EveryPointOfTwoLinesThenOnChange) {
  auto client = Subscriber("plant/#");
  GatewayProcess gateway(config_);
  const std::vector<std::pair<std::string, nlohmann::json>> expected = {
      {"plant/press/speed", 4660},    {"plant/press/run", 1},    {"plant/press/offset", -3},
      {"plant/press/count", 0x15678}, {"plant/oven/level", 1.5}, {"plant/oven/temp", 500}};
  for (const auto& [topic, value] : expected) {
    const auto message = client->WaitFor(topic, ValueIs(value));
    ASSERT_TRUE(message) << topic << " never got " << value << "; log:\n" << gateway.log();
    const nlohmann::json json = Json(*message);
    // The timestamp must have a fixed width of 24 characters and end in Z.
    EXPECT_EQ(json["ts"].get<std::string>().size(), 24u) << message->payload;
    EXPECT_EQ(json["ts"].get<std::string>().back(), 'Z') << message->payload;
  }
  EXPECT_TRUE(client->WaitFor("plant/status", PayloadIs("online")));
  // The first status of a line may come before any round has run. Requiring rounds and telegrams
  // above 0 waits for a status written after polling started.
  const auto status = client->WaitFor("plant/press/status", [](const Message& m) {
    const nlohmann::json json = Json(m);
    return json.value("state", "") == "up" && json.value("rounds", 0) > 0 && json.value("telegrams", 0) > 0;
  });
  ASSERT_TRUE(status) << gateway.log();
  for (const char* key : {"rounds", "telegrams", "retries", "errors", "round_ms"}) {
    EXPECT_TRUE(Json(*status).contains(key)) << status->payload;
  }

  // A change is published; a change within the deadband is not.
  Set(*press_, "MW12=0x4321");
  EXPECT_TRUE(client->WaitFor("plant/press/speed", ValueIs(0x4321))) << gateway.log();
  Set(*press_, "M3.4=0");
  EXPECT_TRUE(client->WaitFor("plant/press/run", ValueIs(0)));
  Set(*oven_, "MW30=505");
  // temp has deadband 10 around 500. 505 differs by 5, so it stays unpublished. 520 differs by 20,
  // so it is published. The pause lets several 0.2 s rounds read 505 first.
  std::this_thread::sleep_for(1s);  // several rounds see 505
  Set(*oven_, "MW30=520");
  EXPECT_TRUE(client->WaitFor("plant/oven/temp", ValueIs(520)));
  // This scans everything received, so a 505 published at any moment would fail the test.
  for (const Message& message : client->Messages()) {
    if (message.topic == "plant/oven/temp") {
      EXPECT_NE(Json(message)["value"], 505) << "within the deadband";
    }
  }
}

// Each WriteCase is one write request and the result expected for it.
struct WriteCase {
  const char* what;
  std::string topic;  // below plant/
  std::string payload;
  nlohmann::json id;
  std::string reason;  // "" accepted
};

TEST_F(GatewayValues, WritesAreCheckedCarriedOutOnceAndAnswered) {
  auto client = Subscriber("plant/#");
  auto writer = std::make_unique<MqttClient>(kHost, broker_->port());
  ASSERT_TRUE(writer->connected()) << writer->error();
  // A retained request would be carried out again on every connect: refused.
  ASSERT_TRUE(writer->Publish("plant/press/speed/set", R"({"value": 9, "id": "k1"})", 1, true));
  GatewayProcess gateway(config_);
  EXPECT_TRUE(client->WaitFor("plant/press/speed/set/result", ResultIs("k1", "retained"))) << gateway.log();
  ASSERT_TRUE(client->WaitFor("plant/press/speed", ValueIs(4660))) << gateway.log();
  ASSERT_TRUE(client->WaitFor("plant/oven/temp", ValueIs(500))) << gateway.log();
  // MW12 is still the value from SetUp, which shows that the retained request was not carried out.
  EXPECT_EQ(press_->Operand("MW12"), 0x1234);
  // Clearing the retained request is no request.
  ASSERT_TRUE(writer->Publish("plant/press/speed/set", "", 1, true));

  // speed is an unsigned 16-bit point, so 70000, -1 and 1.5 are outside its range. The cases that
  // cannot give an id expect a null id in the result.
  const std::vector<WriteCase> refused = {
      {"above the type's range", "press/speed/set", R"({"value": 70000, "id": "r1"})", "r1", "out-of-range"},
      {"negative for an unsigned type", "press/speed/set", R"({"value": -1, "id": "r2"})", "r2", "out-of-range"},
      {"a fraction for an integer", "press/speed/set", R"({"value": 1.5, "id": "r3"})", "r3", "out-of-range"},
      {"2 for a bit", "press/run/set", R"({"value": 2, "id": "r4"})", "r4", "out-of-range"},
      {"unknown point", "press/nope/set", R"({"value": 1, "id": "r5"})", "r5", "unknown-point"},
      {"unknown line", "nope/speed/set", R"({"value": 1, "id": "r6"})", "r6", "unknown-point"},
      {"read-only point", "press/offset/set", R"({"value": 1, "id": "r7"})", "r7", "read-only"},
      {"malformed JSON", "press/speed/set", R"({"value": 1, "id": "r8")", nullptr, "bad-payload"},
      {"text for a value", "press/speed/set", R"({"value": "12", "id": "r9"})", "r9", "bad-payload"},
      {"no value", "press/speed/set", R"({"id": "r10"})", "r10", "bad-payload"},
      {"an id that is neither text nor a whole number", "press/speed/set", R"({"value": 1, "id": [1]})", nullptr,
       "bad-payload"},
      {"an unknown key", "press/speed/set", R"({"value": 1, "id": "r11", "force": true})", "r11", "bad-payload"},
  };
  // The write counters of both simulators are summed, so a refused write that reached either PLC
  // would show up in the total.
  const uint64_t writes_before = press_->counters().write_requests + oven_->counters().write_requests;
  for (const WriteCase& c : refused) {
    SCOPED_TRACE(c.what);
    // Clearing first keeps a result left over from an earlier case from matching.
    client->Clear();
    ASSERT_TRUE(writer->Publish("plant/" + c.topic, c.payload));
    const auto result = client->WaitFor("plant/" + c.topic + "/result", ResultIs(c.id, c.reason));
    ASSERT_TRUE(result) << "no result; log:\n" << gateway.log();
    EXPECT_FALSE(Json(*result)["error"].get<std::string>().empty()) << result->payload;
  }
  EXPECT_EQ(press_->counters().write_requests + oven_->counters().write_requests, writes_before)
      << "a refused write reached a PLC";

  // Accepted: written, answered with the id, the new value published.
  ASSERT_TRUE(writer->Publish("plant/press/speed/set", R"({"value": 4242, "id": "w1"})"));
  const auto done = client->WaitFor("plant/press/speed/set/result", ResultIs("w1", ""));
  ASSERT_TRUE(done) << gateway.log();
  EXPECT_EQ(Json(*done)["value"], 4242);
  EXPECT_EQ(press_->Operand("MW12"), 4242);
  EXPECT_TRUE(client->WaitFor("plant/press/speed", ValueIs(4242)));
  // A bare JSON value with no id is also accepted as a request. Its result carries a null id.
  ASSERT_TRUE(writer->Publish("plant/press/run/set", "false"));
  EXPECT_TRUE(client->WaitFor("plant/press/run/set/result", ResultIs(nullptr, "")));
  EXPECT_TRUE(client->WaitFor("plant/press/run", ValueIs(0)));
  ASSERT_TRUE(writer->Publish("plant/press/run/set", R"({"value": true, "id": 7})"));
  EXPECT_TRUE(client->WaitFor("plant/press/run/set/result", ResultIs(7, "")));
  EXPECT_TRUE(client->WaitFor("plant/press/run", ValueIs(1)));

  // The same id again is answered, not carried out again.
  Set(*press_, "MW12=5");
  const uint64_t writes = press_->counters().write_requests;
  client->Clear();
  ASSERT_TRUE(writer->Publish("plant/press/speed/set", R"({"value": 4242, "id": "w1"})"));
  const auto duplicate = client->WaitFor("plant/press/speed/set/result", ResultIs("w1", "duplicate"));
  ASSERT_TRUE(duplicate) << gateway.log();
  EXPECT_EQ(press_->counters().write_requests, writes);
  EXPECT_EQ(press_->Operand("MW12"), 5);
  // The same id on another point is another write.
  ASSERT_TRUE(writer->Publish("plant/oven/temp/set", R"({"value": 600, "id": "w1"})"));
  EXPECT_TRUE(client->WaitFor("plant/oven/temp/set/result", ResultIs("w1", "")));
  EXPECT_EQ(oven_->Operand("MW30"), 600);
}

// A consumer never sees a line's value before it has seen the line's status,
// and every status of one run carries the same session, another after a
// restart.
TEST_F(GatewayValues, StatusesComeBeforeValuesWithTheRunsSession) {
  // The sessions of both runs are collected here, to show at the end that the two runs differ.
  std::set<std::string> sessions;
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    // Retained messages of the run before are cleared, so that this run's order shows.
    MqttClient cleaner(kHost, broker_->port());
    for (const char* topic : {"plant/press/status", "plant/oven/status", "plant/press/speed", "plant/press/run",
                              "plant/press/offset", "plant/press/count", "plant/oven/level", "plant/oven/temp"}) {
      ASSERT_TRUE(cleaner.Publish(topic, "", 1, true));
    }
    auto client = Subscriber("plant/#");
    GatewayProcess gateway(config_);
    ASSERT_TRUE(client->WaitFor("plant/press/speed", ValueIs(4660))) << gateway.log();
    ASSERT_TRUE(client->WaitFor("plant/oven/temp", ValueIs(500))) << gateway.log();
    std::set<std::string> lines_with_status;
    std::set<std::string> run_sessions;
    for (const Message& message : client->Messages()) {
      // Empty payloads are the clearing messages themselves, and they have no status or value to
      // check.
      if (message.payload.empty()) continue;
      const std::string rest = message.topic.substr(std::string("plant/").size());
      const size_t slash = rest.find('/');
      if (slash == std::string::npos) continue;  // the gateway's own status
      const std::string line = rest.substr(0, slash);
      const std::string level = rest.substr(slash + 1);
      if (level == "status") {
        lines_with_status.insert(line);
        run_sessions.insert(Json(message).value("session", ""));
      } else if (level.find('/') == std::string::npos) {
        EXPECT_EQ(lines_with_status.count(line), 1u) << message.topic << " before the line's status";
      }
    }
    ASSERT_EQ(run_sessions.size(), 1u);
    // A single session must be shared by every line's status in the run, and it is 16 characters
    // long.
    EXPECT_EQ(run_sessions.begin()->size(), 16u);
    sessions.insert(*run_sessions.begin());
    gateway.Signal(SIGTERM);
    // SIGTERM ends a run cleanly with exit code 0 before the next run starts the gateway again.
    EXPECT_EQ(gateway.Finish().exit_code, 0);
  }
  EXPECT_EQ(sessions.size(), 2u) << "a restarted gateway has a session of its own";
}

// Each line's driver instance starts once, and its lines name the port as
// configured (the host library hands a long name over as /dev/fd/N); at
// --log-level info the driver's detail lines are left out.
TEST_F(GatewayValues, EachLineStartsItsDriverOnceAndNamesItsPort) {
  for (const std::string level : {"detail", "info"}) {
    SCOPED_TRACE(level);
    GatewayProcess gateway(config_, {"--log-level", level});
    // Each WaitForLog reads on past the previous match, so two calls wait for both lines to report
    // up.
    for (int up = 0; up < 2; ++up) ASSERT_FALSE(gateway.WaitForLog(": up").empty()) << gateway.log();
    gateway.Signal(SIGTERM);
    const ToolRun run = gateway.Finish();
    EXPECT_EQ(run.exit_code, 0);
    for (const std::string line : {"press", "oven"}) {
      // Each line is expected to log exactly one start of its driver instance over the whole run.
      EXPECT_EQ(Occurrences(run.out, "info line " + line + ": [32] TAVRO> KOV"), 1u) << run.out;
    }
    EXPECT_EQ(Occurrences(run.out, "/dev/fd/"), 0u) << run.out;
    if (level == "detail") {
      // The ColdStart line is checked only at detail level, because info leaves it out.
      EXPECT_EQ(Occurrences(run.out, "ColdStart() port " + Path("plc0") + " opened"), 1u) << run.out;
    } else {
      EXPECT_EQ(Occurrences(run.out, " detail "), 0u) << run.out;
    }
  }
}

// A retained set that arrives while the gateway is connected: MQTT 5 keeps
// its retain flag, so it is refused as one that waited at the broker is;
// MQTT 3.1.1 cannot tell it from a fresh one.
TEST_F(GatewayValues, RetainedSetWhileConnectedDependsOnTheProtocol) {
  struct Case {
    std::string protocol;
    std::string reason;  // "" carried out
  };
  // The two cases differ only in the protocol key of [broker] and in the expected reason.
  for (const Case& c : {Case{"5", "retained"}, Case{"3.1.1", ""}}) {
    SCOPED_TRACE(c.protocol);
    // This restores MW12, since the 3.1.1 case follows a case that used the same simulator and
    // this loop writes to it.
    Set(*press_, "MW12=0x1234");
    auto client = Subscriber("plant/#");
    GatewayProcess gateway(WriteFile(
        "gateway.toml", BrokerSection("plant", "protocol = \"" + c.protocol + "\"") + TwoLines(folder_.path())));
    ASSERT_TRUE(client->WaitFor("plant/press/speed", ValueIs(4660))) << gateway.log();
    ASSERT_FALSE(gateway.WaitForLog("connected to").empty()) << gateway.log();
    MqttClient writer(kHost, broker_->port());
    // Connected is not yet subscribed: a retained set that came before the
    // subscription would wait at the broker and be refused under either
    // protocol. A plain set answered shows the subscription in place; one
    // sent before it is lost, so the probe is sent again until one is answered.
    bool subscribed = false;
    // Probes write 4660, which is the value MW12 already holds, so they change nothing. Each probe
    // has its own id so that none is refused as a duplicate. At most 60 probes are sent, each
    // waited on for 1 s.
    for (int attempt = 0; attempt < 60 && !subscribed; ++attempt) {
      const std::string probe = "probe " + c.protocol + " " + std::to_string(attempt);
      ASSERT_TRUE(writer.Publish("plant/press/speed/set", R"({"value": 4660, "id": ")" + probe + R"("})"));
      subscribed = client->WaitFor("plant/press/speed/set/result", ResultIs(probe, ""), 1s).has_value();
    }
    ASSERT_TRUE(subscribed) << gateway.log();
    ASSERT_TRUE(writer.Publish("plant/press/speed/set", R"({"value": 9, "id": "ret"})", 1, true));
    EXPECT_TRUE(client->WaitFor("plant/press/speed/set/result", ResultIs("ret", c.reason))) << gateway.log();
    // Only a write that was carried out leaves 9 in MW12. A refused one leaves 0x1234.
    EXPECT_EQ(press_->Operand("MW12"), c.reason.empty() ? 9 : 0x1234);
    // Clearing the retained request keeps it from reaching the next case's gateway when that
    // gateway subscribes.
    ASSERT_TRUE(writer.Publish("plant/press/speed/set", "", 1, true));
    gateway.Signal(SIGTERM);
    EXPECT_EQ(gateway.Finish().exit_code, 0);
  }
}

// tavro-sim processes: one is killed and started again while the other line
// goes on.
TEST_F(GatewayTest, LineDownStaleAndBackWhileTheOtherGoesOn) {
  StartBroker();
  // The press runs as a separate process here, because Kill is needed to make its pseudo-terminal
  // disappear.
  auto press = std::make_unique<SimProcess>("ps32", Path("plc0"), std::vector<std::string>{"--set", "MW12=0x1234"});
  auto oven = StartPlc(sim::Model::kPs306, Path("plc1"));
  std::string error;
  ASSERT_TRUE(oven->SetOperand("MW30=500", &error)) << error;
  auto client = Subscriber("plant/#");
  GatewayProcess gateway(WriteFile("gateway.toml", BrokerSection("plant") + TwoLines(folder_.path())));
  ASSERT_TRUE(client->WaitFor("plant/press/speed", ValueIs(4660))) << gateway.log();
  ASSERT_TRUE(client->WaitFor("plant/oven/temp", ValueIs(500))) << gateway.log();

  press->Kill();
  // A line that goes down keeps its last value with the quality "stale", rather than dropping the
  // value.
  EXPECT_TRUE(client->WaitFor("plant/press/speed", ValueIs(4660, "stale"))) << gateway.log();
  const auto down =
      client->WaitFor("plant/press/status", [](const Message& m) { return Json(m).value("state", "") == "down"; });
  ASSERT_TRUE(down) << gateway.log();
  EXPECT_FALSE(Json(*down).value("error", "").empty()) << down->payload;
  EXPECT_FALSE(gateway.WaitForLog("line press: down").empty());
  // Writes to a line that is down are refused; the other line takes its own.
  auto writer = std::make_unique<MqttClient>(kHost, broker_->port());
  ASSERT_TRUE(writer->Publish("plant/press/speed/set", R"({"value": 1, "id": "d1"})"));
  // Writes to a line that is down are refused with "line-down" rather than queued.
  EXPECT_TRUE(client->WaitFor("plant/press/speed/set/result", ResultIs("d1", "line-down")));
  ASSERT_TRUE(oven->SetOperand("MW30=700", &error)) << error;
  EXPECT_TRUE(client->WaitFor("plant/oven/temp", ValueIs(700))) << gateway.log();

  // Down for want of the port, then the port is back with a silent PLC: the
  // points say the new reason.
  auto error_has = [](const std::string& part) {
    return [part](const Message& m) { return Json(m).value("error", "").find(part) != std::string::npos; };
  };
  // The point's error names the missing port path, which shows the line is down because the port
  // is gone.
  ASSERT_TRUE(client->WaitFor("plant/press/speed", error_has(Path("plc0")))) << gateway.log();
  client->Clear();
  // With no-reply=1 the port exists again but every request goes unanswered, so the point's error
  // changes to the new reason.
  press = std::make_unique<SimProcess>("ps32", Path("plc0"), std::vector<std::string>{"--faults", "no-reply=1"});
  // The 60 s allows for the line's reopen attempts between the port reappearing and the next poll.
  EXPECT_TRUE(client->WaitFor("plant/press/speed", error_has("no reply"), 60s)) << gateway.log();
  press->Kill();

  client->Clear();
  // A new process with a different value shows that the value is read again, not just left over
  // from before.
  press = std::make_unique<SimProcess>("ps32", Path("plc0"), std::vector<std::string>{"--set", "MW12=0x4321"});
  EXPECT_TRUE(client->WaitFor("plant/press/speed", ValueIs(0x4321), 60s)) << gateway.log();
  EXPECT_TRUE(
      client->WaitFor("plant/press/status", [](const Message& m) { return Json(m).value("state", "") == "up"; }));
  ASSERT_TRUE(writer->Publish("plant/press/speed/set", R"({"value": 2, "id": "d2"})"));
  EXPECT_TRUE(client->WaitFor("plant/press/speed/set/result", ResultIs("d2", ""))) << gateway.log();
}

// The port stays, the PLC stops answering: down, reopened, back when it answers.
TEST_F(GatewayValues, SilentPlcIsDownUntilItAnswersAgain) {
  auto client = Subscriber("plant/#");
  GatewayProcess gateway(config_);
  ASSERT_TRUE(client->WaitFor("plant/press/speed", ValueIs(4660))) << gateway.log();
  sim::FaultRates silent;
  silent.no_reply = 1;
  press_->SetRates(silent);
  // A write taken while the line still seemed up and refused when it went
  // down: nothing was written, so its id may come again.
  ASSERT_FALSE(gateway.WaitForLog("error receiving data, retry 1").empty()) << gateway.log();
  auto writer = std::make_unique<MqttClient>(kHost, broker_->port());
  ASSERT_TRUE(writer->Publish("plant/press/speed/set", R"({"value": 7, "id": "s1"})"));
  EXPECT_TRUE(client->WaitFor("plant/press/speed/set/result", ResultIs("s1", "line-down"))) << gateway.log();
  EXPECT_TRUE(client->WaitFor("plant/press/speed", ValueIs(4660, "stale"))) << gateway.log();
  const auto down =
      client->WaitFor("plant/press/status", [](const Message& m) { return Json(m).value("state", "") == "down"; });
  ASSERT_TRUE(down) << gateway.log();
  EXPECT_NE(Json(*down).value("error", "").find("no reply"), std::string::npos) << down->payload;
  // The down status carries the retries counted before the line gave up.
  EXPECT_GT(Json(*down).value("retries", 0), 0) << down->payload;
  // The driver's own log lines appear in the gateway log with the level "detail" and the line's
  // name.
  EXPECT_FALSE(gateway.WaitForLog("detail line press: [8] TAVRO> DoRead() error receiving data, retry 6").empty())
      << "the driver's lines are in the log at their level:\n"
      << gateway.log();
  Set(*press_, "MW12=0x2222");
  client->Clear();
  // Setting empty rates stops the faults. MW12 was changed first, so the value published
  // afterwards comes from a fresh read.
  press_->SetRates({});
  EXPECT_TRUE(client->WaitFor("plant/press/speed", ValueIs(0x2222), 60s)) << gateway.log();
  EXPECT_TRUE(
      client->WaitFor("plant/press/status", [](const Message& m) { return Json(m).value("state", "") == "up"; }));
  // The same id "s1" is accepted now, because the earlier refusal wrote nothing.
  ASSERT_TRUE(writer->Publish("plant/press/speed/set", R"({"value": 7, "id": "s1"})"));
  EXPECT_TRUE(client->WaitFor("plant/press/speed/set/result", ResultIs("s1", ""))) << gateway.log();
  EXPECT_EQ(press_->Operand("MW12"), 7);
}

TEST_F(GatewayValues, BrokerKilledAndRestartedGetsTheLatestValues) {
  auto client = Subscriber("plant/#");
  GatewayProcess gateway(config_);
  ASSERT_TRUE(client->WaitFor("plant/press/speed", ValueIs(4660))) << gateway.log();
  broker_->Stop();
  // This log line shows that the gateway noticed the broker had gone.
  ASSERT_FALSE(gateway.WaitForLog("connection to 127.0.0.1").empty()) << gateway.log();
  // Changes while the broker is away: the last one counts.
  Set(*press_, "MW12=0x0BAD");
  // Each pause lets several 0.2 s rounds read the value, so both changes happen while the broker
  // is away.
  std::this_thread::sleep_for(1s);
  Set(*press_, "MW12=0x0BEE");
  std::this_thread::sleep_for(1s);
  broker_->Start();
  ASSERT_FALSE(gateway.WaitForLog("connected to 127.0.0.1").empty()) << gateway.log();
  // The restarted broker kept nothing: what a new subscriber gets was published again.
  auto fresh = Subscriber("plant/#");
  const auto speed = fresh->WaitFor("plant/press/speed", ValueIs(0x0BEE));
  ASSERT_TRUE(speed) << gateway.log();
  EXPECT_TRUE(fresh->WaitFor("plant/status", PayloadIs("online")));
  EXPECT_TRUE(fresh->WaitFor("plant/oven/level", ValueIs(1.5)));
  EXPECT_TRUE(
      fresh->WaitFor("plant/press/status", [](const Message& m) { return Json(m).value("state", "") == "up"; }));
  // Nothing older comes after it.
  std::this_thread::sleep_for(1s);
  std::string last;
  for (const Message& message : fresh->Messages()) {
    if (message.topic == "plant/press/speed") last = message.payload;
  }
  // The last speed payload is wrapped in a Message only so that Json can parse it.
  EXPECT_EQ(Json(Message{"", last, false, 0})["value"], 0x0BEE) << last;
  // The older client must reconnect to the restarted broker before the rest of the test goes on.
  EXPECT_TRUE(client->WaitForConnections(2)) << client->error();
  auto writer = std::make_unique<MqttClient>(kHost, broker_->port());
  // A result for this write shows that the gateway subscribed to set topics again after
  // reconnecting.
  ASSERT_TRUE(writer->Publish("plant/press/speed/set", R"({"value": 77, "id": "after"})"));
  EXPECT_TRUE(fresh->WaitFor("plant/press/speed/set/result", ResultIs("after", ""))) << gateway.log();
}

TEST_F(GatewayValues, SigtermClosesEveryLineEndsTheDriverAndGoesOffline) {
  auto client = Subscriber("plant/#");
  GatewayProcess gateway(config_);
  ASSERT_TRUE(client->WaitFor("plant/status", PayloadIs("online"))) << gateway.log();
  ASSERT_TRUE(client->WaitFor("plant/oven/level", ValueIs(1.5))) << gateway.log();
  ASSERT_TRUE(client->WaitFor("plant/press/speed", ValueIs(4660))) << gateway.log();
  gateway.Signal(SIGTERM);
  const ToolRun run = gateway.Finish();
  EXPECT_EQ(run.exit_code, 0) << run.out;
  EXPECT_TRUE(client->WaitFor("plant/status", PayloadIs("offline"))) << run.out;
  auto later = Subscriber("plant/status");
  // A subscriber that connects after the gateway has exited still gets "offline" as a retained
  // message.
  const auto retained = later->WaitFor("plant/status");
  ASSERT_TRUE(retained);
  EXPECT_EQ(retained->payload, "offline");
  EXPECT_TRUE(retained->retained);
  // One line closed, then the other ended the driver.
  size_t ends = 0;
  // The search restarts one character after each match, so every occurrence is counted.
  for (size_t at = 0; (at = run.out.find("EndKov() exited, 0", at)) != std::string::npos; ++at) ++ends;
  EXPECT_EQ(ends, 1u) << run.out;
  const size_t closed = run.out.find("line press: closed\n");
  const size_t ended = run.out.find("line oven: closed, the driver ended\n");
  ASSERT_NE(closed, std::string::npos) << run.out;
  ASSERT_NE(ended, std::string::npos) << run.out;
  // The press line closes first. The oven line's close is the one that ends the driver, and EndKov
  // is logged before it.
  EXPECT_LT(closed, ended) << run.out;
  EXPECT_LT(run.out.find("EndKov() exited, 0"), ended) << run.out;
}

// A line whose port is not there from the start: stale without a value,
// and the driver is still ended at the end.
TEST_F(GatewayTest, LineWithoutItsPortIsStaleAndTheDriverStillEnds) {
  StartBroker();
  auto client = Subscriber("plant/#");
  // This line has no period or timeout keys and reopen_max is 1, so this one line goes down
  // through the gateway's own defaults.
  GatewayProcess gateway(WriteFile("gateway.toml", BrokerSection("plant") + "[[line]]\nname = \"gone\"\nport = \"" +
                                                       Path("missing") +
                                                       "\"\nmodel = \"ps32\"\nreopen_max = 1\n"
                                                       "[[line.point]]\nname = \"speed\"\noperand = \"MW12\"\n"));
  // A point that was never read is published as stale with a null value.
  EXPECT_TRUE(client->WaitFor("plant/gone/speed", ValueIs(nullptr, "stale"))) << gateway.log();
  const auto down =
      client->WaitFor("plant/gone/status", [](const Message& m) { return Json(m).value("state", "") == "down"; });
  ASSERT_TRUE(down) << gateway.log();
  EXPECT_NE(Json(*down).value("error", "").find(Path("missing")), std::string::npos) << down->payload;
  gateway.Signal(SIGTERM);
  const ToolRun run = gateway.Finish();
  EXPECT_EQ(run.exit_code, 0) << run.out;
  // Even when no line ever opened its port, the driver is ended on SIGTERM.
  EXPECT_NE(run.out.find("EndKov() exited, 0"), std::string::npos) << run.out;
  EXPECT_TRUE(client->WaitFor("plant/status", PayloadIs("offline")));
}

TEST_F(GatewayValues, KilledGatewayLeavesItsWill) {
  auto client = Subscriber("plant/status");
  GatewayProcess gateway(config_);
  ASSERT_TRUE(client->WaitFor("plant/status", PayloadIs("online"))) << gateway.log();
  // SIGKILL gives the gateway no clean disconnect, so "offline" can only come from the broker
  // publishing the will. The 60 s leaves time for the broker to notice that the connection is
  // gone.
  gateway.Signal(SIGKILL);
  gateway.Finish();
  EXPECT_TRUE(client->WaitFor("plant/status", PayloadIs("offline"), 60s));
}

TEST_F(GatewayValues, SighupReloadsTheConfiguration) {
  auto client = Subscriber("plant/#");
  GatewayProcess gateway(config_);
  ASSERT_TRUE(client->WaitFor("plant/press/count", ValueIs(0x15678))) << gateway.log();

  // A configuration with an error is reported and the running one kept.
  WriteFile("gateway.toml", BrokerSection("plant") + TwoLines(folder_.path()) + "\n[[line]]\nname = 12\n");
  gateway.Signal(SIGHUP);
  EXPECT_FALSE(gateway.WaitForLog("going on with the one in use").empty()) << gateway.log();
  // The error names the configuration file, so a user can find where the problem is.
  EXPECT_NE(gateway.log().find("gateway.toml:"), std::string::npos) << gateway.log();
  // A change still being published shows that the old configuration keeps polling.
  Set(*press_, "MW12=0x1111");
  EXPECT_TRUE(client->WaitFor("plant/press/speed", ValueIs(0x1111))) << gateway.log();

  // Without the point "count", with a new point "limit".
  std::string lines = TwoLines(folder_.path());
  // This cuts out the count point, up to the oven's [[line]], and puts limit in its place, so the
  // rest of the press line stays the same.
  const size_t count = lines.find("  [[line.point]]\n  name = \"count\"");
  ASSERT_NE(count, std::string::npos);
  lines.replace(count, lines.find("[[line]]", count) - count,
                "  [[line.point]]\n  name = \"limit\"\n  operand = \"MW40\"\n  period = 0.2\n\n");
  // MW40 is set before the reload, so limit's first value is already known.
  Set(*press_, "MW40=321");
  WriteFile("gateway.toml", BrokerSection("plant") + lines);
  client->Clear();
  gateway.Signal(SIGHUP);
  EXPECT_TRUE(client->WaitFor("plant/press/limit", ValueIs(321))) << gateway.log();
  // A removed point's retained value is cleared with an empty message.
  EXPECT_TRUE(client->WaitFor("plant/press/count", PayloadIs(""))) << "the removed point's value stays";
  EXPECT_TRUE(client->WaitFor("plant/press/speed", ValueIs(0x1111)));
}

// A reload that changes one line: the other goes on polling (its counters
// and `since` stay) and takes every write sent meanwhile.
TEST_F(GatewayValues, ReloadKeepsUnchangedLinesRunningAndTheirWrites) {
  auto client = Subscriber("plant/#");
  GatewayProcess gateway(config_);
  const auto up = client->WaitFor("plant/press/status", [](const Message& m) {
    return Json(m).value("state", "") == "up" && Json(m).value("rounds", 0) > 0;
  });
  ASSERT_TRUE(up) << gateway.log();
  ASSERT_TRUE(client->WaitFor("plant/oven/temp", ValueIs(500))) << gateway.log();
  // since is read here and compared after the reload to show the press line was not restarted.
  const std::string since = Json(*up)["since"];

  constexpr int kWrites = 200;
  std::atomic<int> sent{0};
  // 200 writes sent 10 ms apart take about 2 s. Together with the 500 ms pause, this keeps writes
  // arriving while the reload happens.
  std::thread writes([&] {
    MqttClient writer(kHost, broker_->port());
    for (int i = 0; i < kWrites; ++i) {
      if (!writer.Publish("plant/press/speed/set",
                          R"({"value": )" + std::to_string(i) + R"(, "id": "r)" + std::to_string(i) + "\"}")) {
        break;
      }
      ++sent;
      std::this_thread::sleep_for(10ms);
    }
  });
  std::this_thread::sleep_for(500ms);
  std::string lines = TwoLines(folder_.path());
  // A [[line.point]] belongs to the last [[line]] above it, so limit is added to the oven. Only
  // the oven's configuration changes.
  lines += "\n  [[line.point]]\n  name = \"limit\"\n  operand = \"MW40\"\n  period = 0.2\n";
  Set(*oven_, "MW40=77");
  WriteFile("gateway.toml", BrokerSection("plant") + lines);
  gateway.Signal(SIGHUP);
  EXPECT_TRUE(client->WaitFor("plant/oven/limit", ValueIs(77))) << gateway.log();
  writes.join();
  // If Publish failed, the thread stops early, and fewer than kWrites were sent.
  ASSERT_EQ(sent, kWrites);
  for (int i = 0; i < kWrites; ++i) {
    // Every write, including those sent during the reload, must be answered as accepted under its
    // own id.
    ASSERT_TRUE(client->WaitFor("plant/press/speed/set/result", ResultIs("r" + std::to_string(i), ""), 30s))
        << "r" << i << "\n"
        << gateway.log();
  }
  EXPECT_FALSE(gateway.WaitForLog("line oven: closed").empty()) << gateway.log();
  // Only the oven line was closed and reopened by the reload; the press line never closed.
  EXPECT_EQ(gateway.log().find("line press: closed"), std::string::npos) << gateway.log();
  const int rounds = Json(*up)["rounds"];
  client->Clear();
  const auto later = client->WaitFor("plant/press/status");
  ASSERT_TRUE(later);
  EXPECT_EQ(Json(*later)["since"], since) << later->payload;
  // An unchanged since and a higher rounds count show that the same press line kept polling.
  EXPECT_GT(Json(*later).value("rounds", 0), rounds) << later->payload;
}

// Two gateways started with one configuration have one client id: the
// broker closes the older connection each time the other connects. Each
// protocol's way of telling ends in the same clear error, not in an endless
// "connection lost".
TEST_F(GatewayTest, TwoGatewaysWithOneClientIdAreToldApart) {
  StartBroker();
  auto plc = StartPlc(sim::Model::kPs32, Path("plc0"));
  auto plc2 = StartPlc(sim::Model::kPs32, Path("plc1"));
  for (const std::string protocol : {"5", "3.1.1"}) {
    SCOPED_TRACE(protocol);
    // Both configurations share one prefix and differ only in the PLC port. The one client id
    // comes from that.
    auto config = [&](const std::string& plc_name) {
      return WriteFile(plc_name + ".toml", BrokerSection("site", "protocol = \"" + protocol + "\"") +
                                               "[[line]]\nname = \"line1\"\nport = \"" + Path(plc_name) +
                                               "\"\nmodel = \"ps32\"\n[[line.point]]\nname = \"speed\"\n"
                                               "operand = \"MW12\"\n");
    };
    GatewayProcess first(config("plc0"));
    ASSERT_FALSE(first.WaitForLog("connected to").empty()) << first.log();
    GatewayProcess second(config("plc1"));
    const std::string told = "another client connects with the same client id tavro-gateway-";
    // Either may be the one that tells first; the one kicked off is.
    bool found = false;
    // The loop tries at most 600 times, with two 50 ms waits each, so about 60 s. The text is
    // looked for in both logs.
    for (int i = 0; i < 600 && !found; ++i) {
      found = first.log().find(told) != std::string::npos || second.log().find(told) != std::string::npos;
      if (!found) {
        first.WaitForLog(told, 50ms);
        second.WaitForLog(told, 50ms);
      }
    }
    EXPECT_TRUE(found) << first.log() << "\n" << second.log();
    first.Signal(SIGTERM);
    second.Signal(SIGTERM);
    EXPECT_EQ(first.Finish().exit_code, 0);
    EXPECT_EQ(second.Finish().exit_code, 0);
  }
}

TEST_F(GatewayTest, TwoGatewaysWithTheirOwnPrefixesShareABroker) {
  StartBroker();
  auto a = StartPlc(sim::Model::kPs32, Path("plc0"));
  auto b = StartPlc(sim::Model::kPs32, Path("plc1"));
  std::string error;
  ASSERT_TRUE(a->SetOperand("MW12=111", &error)) << error;
  ASSERT_TRUE(b->SetOperand("MW12=222", &error)) << error;
  auto line = [&](const std::string& plc) {
    return "[[line]]\nname = \"line1\"\nport = \"" + Path(plc) +
           "\"\nmodel = \"ps32\"\n[[line.point]]\nname = \"speed\"\noperand = \"MW12\"\nperiod = 0.2\nwritable = "
           "true\n";
  };
  auto client = Subscriber("site/#");
  // Each gateway has its own prefix under site, so both coexist on one broker and one subscriber
  // sees both.
  GatewayProcess first(WriteFile("a.toml", BrokerSection("site/a") + line("plc0")));
  GatewayProcess second(WriteFile("b.toml", BrokerSection("site/b") + line("plc1")));
  EXPECT_TRUE(client->WaitFor("site/a/line1/speed", ValueIs(111))) << first.log();
  EXPECT_TRUE(client->WaitFor("site/b/line1/speed", ValueIs(222))) << second.log();
  EXPECT_TRUE(client->WaitFor("site/a/status", PayloadIs("online")));
  EXPECT_TRUE(client->WaitFor("site/b/status", PayloadIs("online")));

  auto writer = std::make_unique<MqttClient>(kHost, broker_->port());
  ASSERT_TRUE(writer->Publish("site/b/line1/speed/set", R"({"value": 333, "id": 1})"));
  EXPECT_TRUE(client->WaitFor("site/b/line1/speed/set/result", ResultIs(1, ""))) << second.log();
  EXPECT_TRUE(client->WaitFor("site/b/line1/speed", ValueIs(333)));
  EXPECT_EQ(b->Operand("MW12"), 333);
  // The write addressed to site/b reached only the b simulator.
  EXPECT_EQ(a->Operand("MW12"), 111);
  first.Signal(SIGTERM);
  EXPECT_EQ(first.Finish().exit_code, 0);
  EXPECT_TRUE(client->WaitFor("site/a/status", PayloadIs("offline")));
  b->SetOperand("MW12=444", &error);
  // Stopping the first gateway leaves the second one publishing.
  EXPECT_TRUE(client->WaitFor("site/b/line1/speed", ValueIs(444))) << "the other gateway goes on";
}

// Users, a password file and an ACL: a client without the right to write
// cannot have a value written.
TEST_F(GatewayTest, OnlyClientsAllowedByTheAclWrite) {
  BrokerOptions options;
  options.users = {{"gateway", "gw-secret"}, {"reader", "r-secret"}, {"operator", "o-secret"}};
  // reader may only read. operator may also write to plant/LINE/POINT/set, with + covering one
  // level each. gateway may read and write everything under plant.
  options.acl =
      "user gateway\ntopic readwrite plant/#\n\n"
      "user reader\ntopic read plant/#\n\n"
      "user operator\ntopic read plant/#\ntopic write plant/+/+/set\n";
  StartBroker(options);
  auto plc = StartPlc(sim::Model::kPs32, Path("plc0"));
  std::string error;
  ASSERT_TRUE(plc->SetOperand("MW12=100", &error)) << error;
  // The gateway reads its password from this file through password_file. The path is given
  // relative to the folder.
  WriteFile("gateway.pass", "gw-secret\n");
  const std::string lines =
      "[[line]]\nname = \"press\"\nport = \"" + Path("plc0") +
      "\"\nmodel = \"ps32\"\n[[line.point]]\nname = \"speed\"\noperand = \"MW12\"\nperiod = 0.2\nwritable = true\n";
  GatewayProcess gateway(WriteFile(
      "gateway.toml", BrokerSection("plant", "user = \"gateway\"\npassword_file = \"gateway.pass\"") + lines));
  auto reader = Subscriber("plant/#", {.user = "reader", .password = "r-secret"});
  ASSERT_TRUE(reader->WaitFor("plant/press/speed", ValueIs(100))) << gateway.log() << broker_->log();

  // The client's Publish succeeds, but the broker does not forward the message, so the gateway
  // never gets it.
  ASSERT_TRUE(reader->Publish("plant/press/speed/set", R"({"value": 1, "id": "from-reader"})"));
  MqttClient op(kHost, broker_->port(), {.user = "operator", .password = "o-secret"});
  ASSERT_TRUE(op.connected()) << op.error();
  ASSERT_TRUE(op.Publish("plant/press/speed/set", R"({"value": 2, "id": "from-operator"})"));
  EXPECT_TRUE(reader->WaitFor("plant/press/speed/set/result", ResultIs("from-operator", ""))) << gateway.log();
  EXPECT_TRUE(reader->WaitFor("plant/press/speed", ValueIs(2)));
  std::this_thread::sleep_for(1s);
  // The 1 s sleep plus the 1 s wait leaves time for a result from the reader's write, if it had
  // reached the gateway.
  EXPECT_FALSE(reader->WaitFor("plant/press/speed/set/result", ResultIs("from-reader", ""), 1s));
  EXPECT_EQ(plc->Operand("MW12"), 2);
  // Exactly one write request reached the PLC, the operator's.
  EXPECT_EQ(plc->counters().write_requests, 1u);

  // A gateway with a wrong password is refused and says so.
  WriteFile("wrong.pass", "not-it\n");
  // The port in this configuration does not exist. Only the broker connection matters for this
  // check.
  GatewayProcess refused(
      WriteFile("wrong.toml", BrokerSection("other", "user = \"gateway\"\npassword_file = \"wrong.pass\"") +
                                  "[[line]]\nname = \"x\"\nport = \"" + Path("nothing") +
                                  "\"\nmodel = \"ps32\"\n[[line.point]]\nname = \"p\"\noperand = \"MW1\"\n"));
  EXPECT_FALSE(refused.WaitForLog("the broker refused the connection").empty()) << refused.log();
}

// A user that may read and subscribe but not publish the values: MQTT 5
// tells the gateway, which logs it once per topic and says it in the line's
// status, which it may publish.
TEST_F(GatewayTest, MessagesTheBrokerRefusesAreLoggedOnceAndInTheStatus) {
  BrokerOptions options;
  options.users = {{"gateway", "gw-secret"}, {"reader", "r-secret"}};
  // The gateway may publish only its own status and the press status, so the broker refuses its
  // value messages.
  options.acl =
      "user gateway\ntopic read plant/#\ntopic write plant/status\ntopic write plant/press/status\n\n"
      "user reader\ntopic readwrite plant/#\n";
  StartBroker(options);
  auto plc = StartPlc(sim::Model::kPs32, Path("plc0"));
  std::string error;
  ASSERT_TRUE(plc->SetOperand("MW12=100", &error)) << error;
  const std::string lines =
      "[[line]]\nname = \"press\"\nport = \"" + Path("plc0") +
      "\"\nmodel = \"ps32\"\n[[line.point]]\nname = \"speed\"\noperand = \"MW12\"\nperiod = 0.2\n";
  auto reader = Subscriber("plant/#", {.user = "reader", .password = "r-secret"});
  GatewayProcess gateway(
      WriteFile("gateway.toml", BrokerSection("plant", "user = \"gateway\"\npassword = \"gw-secret\"") + lines));
  // The refusal is reported in the press status, which the gateway is allowed to publish.
  const auto status = reader->WaitFor("plant/press/status", [](const Message& m) {
    return Json(m).value("broker_refused", "").find("plant/press/speed") != std::string::npos;
  });
  ASSERT_TRUE(status) << gateway.log() << broker_->log();
  EXPECT_NE(Json(*status)["broker_refused"].get<std::string>().find("Not authorized"), std::string::npos)
      << status->payload;
  // Two more changes, each left a second of rounds, cause more refused publishes. The log must
  // still name the topic only once.
  for (const char* value : {"MW12=101", "MW12=102"}) {
    ASSERT_TRUE(plc->SetOperand(value, &error)) << error;
    std::this_thread::sleep_for(1s);
  }
  EXPECT_FALSE(gateway.WaitForLog("the broker refused the message on plant/press/speed").empty()) << gateway.log();
  EXPECT_EQ(Occurrences(gateway.log(), "the broker refused the message on plant/press/speed"), 1u) << gateway.log();
  // No message on plant/press/speed reaches the reader within 1 s.
  EXPECT_FALSE(reader->WaitFor("plant/press/speed", nullptr, 1s));
}

TEST_F(GatewayTest, TlsWithTheBrokersCa) {
  BrokerOptions options;
  options.tls = true;
  StartBroker(options);
  auto plc = StartPlc(sim::Model::kPs306, Path("plc0"));
  std::string error;
  ASSERT_TRUE(plc->SetOperand("MW12=4660", &error)) << error;
  const std::string lines =
      "[[line]]\nname = \"press\"\nport = \"" + Path("plc0") +
      "\"\nmodel = \"ps306\"\n[[line.point]]\nname = \"speed\"\noperand = \"MW12\"\nperiod = 0.2\nwritable = true\n";
  // The port key goes inside [broker] before [broker.tls] begins, pointing the gateway at the
  // broker's TLS port.
  const std::string tls = "port = " + std::to_string(broker_->tls_port()) + "\n[broker.tls]\nca_file = \"" +
                          broker_->certificates().ca_file + "\"\n";
  auto client = Subscriber("plant/#");
  GatewayProcess gateway(
      WriteFile("gateway.toml", "[broker]\nhost = \"localhost\"\nprefix = \"plant\"\n" + tls + "\n" + lines));
  EXPECT_TRUE(client->WaitFor("plant/press/speed", ValueIs(4660))) << gateway.log() << broker_->log();
  // A test client using the same CA file also connects over TLS.
  MqttClient writer(kHost, broker_->tls_port(), {.ca_file = broker_->certificates().ca_file});
  ASSERT_TRUE(writer.connected()) << writer.error();
  ASSERT_TRUE(writer.Publish("plant/press/speed/set", R"({"value": 5, "id": "tls"})"));
  EXPECT_TRUE(client->WaitFor("plant/press/speed/set/result", ResultIs("tls", ""))) << gateway.log();

  // A CA that did not sign the broker's certificate: no connection.
  const std::string other = Path("other-ca");
  std::filesystem::create_directories(other);
  // These certificates come from another CA, so the broker's certificate does not verify against
  // it.
  const auto certificates = testing::MakeCertificates(other);
  GatewayProcess untrusted(
      WriteFile("untrusted.toml",
                "[broker]\nhost = \"localhost\"\nprefix = \"other\"\nport = " + std::to_string(broker_->tls_port()) +
                    "\n[broker.tls]\nca_file = \"" + certificates.ca_file + "\"\n\n[[line]]\nname = \"x\"\nport = \"" +
                    Path("nothing") + "\"\nmodel = \"ps32\"\n[[line.point]]\nname = \"p\"\noperand = \"MW1\"\n"));
  EXPECT_FALSE(untrusted.WaitForLog("cannot connect to localhost").empty()) << untrusted.log();
  // The untrusted gateway never connected, so no status appears under its prefix.
  EXPECT_FALSE(client->WaitFor("other/status", nullptr, 2s));
}

// A broker that asks every client for a certificate signed by its CA.
TEST_F(GatewayTest, TlsWithAClientCertificate) {
  BrokerOptions options;
  options.tls = true;
  options.require_certificate = true;
  StartBroker(options);
  auto plc = StartPlc(sim::Model::kPs32, Path("plc0"));
  std::string error;
  ASSERT_TRUE(plc->SetOperand("MW12=321", &error)) << error;
  // The same set of certificates gives the CA to verify the broker and the client certificate and
  // key signed by it.
  const auto& certificates = broker_->certificates();
  const std::string lines =
      "[[line]]\nname = \"press\"\nport = \"" + Path("plc0") +
      "\"\nmodel = \"ps32\"\n[[line.point]]\nname = \"speed\"\noperand = \"MW12\"\nperiod = 0.2\n";
  auto client = Subscriber("plant/#");
  GatewayProcess gateway(
      WriteFile("gateway.toml",
                "[broker]\nhost = \"localhost\"\nprefix = \"plant\"\nport = " + std::to_string(broker_->tls_port()) +
                    "\n[broker.tls]\nca_file = \"" + certificates.ca_file + "\"\ncert_file = \"" +
                    certificates.client_cert + "\"\nkey_file = \"" + certificates.client_key + "\"\n\n" + lines));
  EXPECT_TRUE(client->WaitFor("plant/press/speed", ValueIs(321))) << gateway.log() << broker_->log();

  // Without its certificate the same gateway is turned away.
  GatewayProcess without(
      WriteFile("without.toml",
                "[broker]\nhost = \"localhost\"\nprefix = \"other\"\nport = " + std::to_string(broker_->tls_port()) +
                    "\n[broker.tls]\nca_file = \"" + certificates.ca_file + "\"\n\n[[line]]\nname = \"x\"\nport = \"" +
                    Path("nothing") + "\"\nmodel = \"ps32\"\n[[line.point]]\nname = \"p\"\noperand = \"MW1\"\n"));
  EXPECT_FALSE(without.WaitForLog("cannot connect to localhost").empty()) << without.log();
  EXPECT_FALSE(client->WaitFor("other/status", nullptr, 2s));
}

}  // namespace
}  // namespace tavro::test
