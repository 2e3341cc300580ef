// tavro-gateway's HTTP output as its users see it: Prometheus scraping
// /metrics (checked by promtool), the status page in headless Chromium, the
// JSON beside them, basic authentication, HTTPS, and clients that misbehave.
// The gateway is the real process between simulated PLCs and a real broker.
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <regex>
#include <thread>

#include "tests/gateway/gateway_fixture.h"
#include "testsupport/gateway/browser.h"
#include "testsupport/gateway/certificates.h"
#include "testsupport/gateway/command.h"

namespace tavro::test {
namespace {

using testing::Browser;

// The one bound for every wait in this file: the HTTP clients' connection and read time-outs, the
// polling loops of WaitForStatus, WaitForMetrics and WaitForShown, and the log wait in
// StartGateway.
constexpr auto kPatience = 30s;

// What the PLCs hold after SetUp, by "LINE/POINT".
const std::map<std::string, double> kStartValues = {{"press/speed", 0x1234},  {"press/run", 1},    {"press/offset", -3},
                                                    {"press/count", 0x15678}, {"oven/level", 1.5}, {"oven/temp", 500}};
// The operand each point reads, which PointSeries puts into the operand label. Its keys are those
// of kStartValues, so `at` finds every key the tests pass.
const std::map<std::string, std::string> kOperands = {{"press/speed", "MW12"},   {"press/run", "M3.4"},
                                                      {"press/offset", "MB5.8"}, {"press/count", "MW20"},
                                                      {"oven/level", "MW10"},    {"oven/temp", "MW30"}};

// One sample per series, keyed by its name and labels as served.
using Samples = std::map<std::string, double>;

// Turns a Prometheus text answer into one map entry per sample line, keyed by the series text
// exactly as served. Lines starting with '#' (HELP, TYPE) and empty lines are skipped.
Samples ParseSamples(const std::string& text) {
  Samples samples;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    // The value follows the last space, so spaces inside quoted label values stay part of the key.
    const size_t space = line.rfind(' ');
    // Assignment, so a series served twice keeps its last value. strtod also reads "NaN" and
    // "+Inf", the forms Prometheus uses for those values.
    samples[line.substr(0, space)] = std::strtod(line.c_str() + space + 1, nullptr);
  }
  return samples;
}

// Builds the exact text the server must serve, because ParseSamples keys on it byte for byte:
// labels in the order line, point, operand, then quality if one is given. For example,
// ("tavro_point_quality", "press/run", "good") gives
// tavro_point_quality{line="press",point="run",operand="M3.4",quality="good"}.
std::string PointSeries(const std::string& name, const std::string& key, const std::string& quality = "") {
  // The key must hold a '/': the part before it is the line and the part after it is the point.
  // kOperands.at throws std::out_of_range for a key it does not hold.
  const size_t slash = key.find('/');
  return name + "{line=\"" + key.substr(0, slash) + "\",point=\"" + key.substr(slash + 1) + "\",operand=\"" +
         kOperands.at(key) + "\"" + (quality.empty() ? "" : ",quality=\"" + quality + "\"") + "}";
}

// For example, ("tavro_line_up", "oven") gives tavro_line_up{line="oven"}.
std::string LineSeries(const std::string& name, const std::string& line) { return name + "{line=\"" + line + "\"}"; }

// A raw connection, for requests no client library sends.
class RawConnection {
 public:
  // Opens a blocking TCP connection to the loopback port. SOCK_CLOEXEC keeps the socket out of any
  // program started later by exec.
  explicit RawConnection(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A full listen backlog holds a connect back; it gives up after a while.
    timeval wait{2, 0};
    // Set before connect, so it already bounds the connect below.
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    // Only records the outcome, so callers check connected() before they Send.
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    // Bounds each recv in ReadToEnd, so a server that neither answers nor closes still lets the
    // test go on with what arrived.
    timeval limit{30, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  // The socket lives exactly as long as the object. This is why the idle connections in
  // IdleConnectionsAreBoundedAndTheLinesGoOn stay open until their vector is cleared.
  ~RawConnection() { close(fd_); }
  bool connected() const { return connected_; }
  // MSG_NOSIGNAL: writing to a connection the server has already closed gives an error instead of
  // SIGPIPE, which would end the test process. The result is deliberately dropped.
  void Send(const std::string& bytes) { static_cast<void>(send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL)); }
  // What arrives until the server closes the connection (or 30 s pass).
  std::string ReadToEnd() {
    // recv returns 0 on an orderly close and -1 on the time-out or an error. Both end the loop, so
    // `out` is everything that arrived before that.
    std::string out;
    char buffer[4096];
    ssize_t n;
    while ((n = recv(fd_, buffer, sizeof buffer, 0)) > 0) out.append(buffer, static_cast<size_t>(n));
    return out;
  }

 private:
  // -1 until the constructor sets it.
  int fd_ = -1;
  // Set only by a successful connect.
  bool connected_ = false;
};

// Two simulated PLCs, press (ps32 on plc0) and oven (ps306 on plc1), are loaded with the memory
// behind kStartValues. The gateway itself is started by each test through StartGateway, so a test
// can first change PLC memory or write files.
class GatewayHttp : public GatewayTest {
 protected:
  // Every test here needs the broker and both PLCs before its gateway starts.
  void SetUp() override {
    GatewayTest::SetUp();
    // If the base SetUp skipped the test, nothing is started.
    if (IsSkipped()) return;
    StartBroker();
    // The press PLC runs model ps32 on plc0.
    press_ = StartPlc(sim::Model::kPs32, Path("plc0"));
    // The oven PLC runs model ps306 on plc1.
    oven_ = StartPlc(sim::Model::kPs306, Path("plc1"));
    // 0xFD read as a signed byte is -3 (press/offset). MW20=0x5678 and MW21=0x0001, low word
    // first, give 0x00015678 = 87672 (press/count).
    for (const char* set : {"MW12=0x1234", "M3.4=1", "MB5.8=0xFD", "MW20=0x5678", "MW21=0x0001"}) Set(*press_, set);
    // 1.5 as a float, low word first.
    for (const char* set : {"MW10=0x0000", "MW11=0x3FC0", "MW30=500"}) Set(*oven_, set);
  }

  // A fatal assertion in a helper only returns from the helper, so the calling test goes on after
  // a failed Set.
  static void Set(sim::Simulator& plc, const std::string& assignment) {
    std::string error;
    ASSERT_TRUE(plc.SetOperand(assignment, &error)) << error;
  }

  // The gateway with [http] on a free port, `http` added to the section.
  void StartGateway(const std::string& http = "") {
    // A port found free may be taken before the gateway binds it: then again.
    for (int attempt = 0; attempt < 3; ++attempt) {
      // A fresh free port on each attempt.
      port_ = testing::FreeLoopbackPort();
      const std::string config =
          WriteFile("gateway.toml", BrokerSection("plant") + "[http]\nlisten = \"127.0.0.1:" + std::to_string(port_) +
                                        "\"\n" + http + "\n" + TwoLines(folder_.path()));
      gateway_ = std::make_unique<GatewayProcess>(config);
      // Waits for the first log line holding "http: ". It either reports serving or reports
      // failing to listen.
      const std::string line = gateway_->WaitForLog("http: ", kPatience);
      // Success: gateway_ and port_ now hold the running gateway and its port.
      if (line.find("serving the status page") != std::string::npos) return;
      // Any other http line is not a port race, so the loop stops and the test fails below.
      if (line.find("cannot listen") == std::string::npos) break;
      // Stops the gateway that failed to bind before trying a new port.
      gateway_->Signal(SIGTERM);
      gateway_->Finish();
    }
    // Reached after three lost port races or any other http log line. FAIL returns from this
    // helper only.
    FAIL() << "the HTTP output did not start; log:\n" << gateway_->log();
  }

  // The lines with [http] on `port` (none: no [http]), `http` added to the section.
  std::string WriteConfig(const std::string& name, int port, const std::string& http = "") const {
    // An empty section for port 0, so the written configuration has no [http] at all.
    const std::string section =
        port == 0 ? "" : "[http]\nlisten = \"127.0.0.1:" + std::to_string(port) + "\"\n" + http + "\n";
    // Returns the written file's path. Unlike StartGateway, it starts nothing: the caller signals
    // a running gateway to reload.
    return WriteFile(name, BrokerSection("plant") + section + TwoLines(folder_.path()));
  }

  // Port 0 means the current gateway's port_. Each call returns a new client that has the file's
  // time-outs.
  httplib::Client Client(int port = 0) const {
    httplib::Client client(kHost, port == 0 ? port_ : port);
    client.set_connection_timeout(kPatience);
    client.set_read_timeout(kPatience);
    return client;
  }

  // Null when there is no answer or it is not 200. Parsing with exceptions off turns a malformed
  // body into a discarded value. Callers check is_object, which is false for both.
  nlohmann::json StatusNow() {
    auto answer = Client().Get("/api/status");
    if (!answer || answer->status != 200) return nullptr;
    return nlohmann::json::parse(answer->body, nullptr, false);
  }

  // A failed scrape is recorded as a test failure but returns an empty map. Predicates that use
  // count() then simply see no series.
  Samples MetricsNow() {
    auto answer = Client().Get("/metrics");
    EXPECT_TRUE(answer && answer->status == 200);
    return answer ? ParseSamples(answer->body) : Samples{};
  }

  // Asks /api/status until `done` holds for it; the last answer either way.
  nlohmann::json WaitForStatus(const std::function<bool(const nlohmann::json&)>& done) {
    // Returns the last answer even when `done` never held, so callers check the result again
    // themselves.
    nlohmann::json status;
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      status = StatusNow();
      if (status.is_object() && done(status)) break;
      std::this_thread::sleep_for(100ms);
    }
    return status;
  }

  // Same polling as WaitForStatus for /metrics. Every failed scrape along the way also counts as a
  // failure through MetricsNow.
  Samples WaitForMetrics(const std::function<bool(const Samples&)>& done) {
    Samples samples;
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      samples = MetricsNow();
      if (done(samples)) break;
      std::this_thread::sleep_for(100ms);
    }
    return samples;
  }

  // True only if every listed line is up and exactly as many points are good as kStartValues
  // holds. With the two lines here that is 4 press points + 2 oven points = 6.
  static bool AllGood(const nlohmann::json& status) {
    size_t good = 0;
    for (const auto& line : status["lines"]) {
      // One line that is not up fails the check at once, however good its points are.
      if (line["state"] != "up") return false;
      for (const auto& point : line["points"]) good += point["quality"] == "good" ? 1 : 0;
    }
    return good == kStartValues.size();
  }

  // Returns a pointer into `status`, valid only while that JSON lives. It is nullptr when no line
  // has that name, which callers test before dereferencing.
  static const nlohmann::json* FindLine(const nlohmann::json& status, const std::string& name) {
    for (const auto& line : status["lines"]) {
      if (line["name"] == name) return &line;
    }
    return nullptr;
  }

  std::unique_ptr<sim::Simulator> press_;
  std::unique_ptr<sim::Simulator> oven_;
  // Replaced by each successful StartGateway.
  std::unique_ptr<GatewayProcess> gateway_;
  // The HTTP port of the gateway in gateway_.
  int port_ = 0;
};

TEST_F(GatewayHttp, MetricsAndJsonShowThePlcsMemoryAndTheLineStatuses) {
  auto client = Subscriber("plant/+/status");
  StartGateway();
  // Waits until both lines are up and all six points are good, so the first scrape below already
  // has every value.
  ASSERT_TRUE(AllGood(WaitForStatus(AllGood))) << gateway_->log();
  auto answer = Client().Get("/metrics");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  // The media type of Prometheus' text exposition format, version 0.0.4.
  EXPECT_EQ(answer->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  Samples samples = ParseSamples(answer->body);
  for (const auto& [key, value] : kStartValues) {
    SCOPED_TRACE(key);
    // operator[] inserts 0 for a series that is not served, so a missing series compares as 0.
    EXPECT_EQ(samples[PointSeries("tavro_point_value", key)], value) << answer->body;
    EXPECT_EQ(samples[PointSeries("tavro_point_quality", key, "good")], 1);
    EXPECT_EQ(samples[PointSeries("tavro_point_quality", key, "stale")], 0);
  }
  for (const char* line : {"press", "oven"}) {
    SCOPED_TRACE(line);
    EXPECT_EQ(samples[LineSeries("tavro_line_up", line)], 1);
    // Each series is looked up with both labels of its line, so a line named wrong reads as 0.
    EXPECT_GT(samples[LineSeries("tavro_line_rounds_total", line)], 0);
    // A round sends at least one telegram, so the telegram counter cannot fall behind the round
    // counter.
    EXPECT_GE(samples[LineSeries("tavro_line_telegrams_total", line)],
              samples[LineSeries("tavro_line_rounds_total", line)]);
    // Each round is observed once in the duration histogram, so its count and its +Inf bucket both
    // equal the rounds.
    EXPECT_EQ(samples[LineSeries("tavro_line_round_duration_seconds_count", line)],
              samples[LineSeries("tavro_line_rounds_total", line)]);
    EXPECT_EQ(samples["tavro_line_round_duration_seconds_bucket{line=\"" + std::string(line) + "\",le=\"+Inf\"}"],
              samples[LineSeries("tavro_line_rounds_total", line)]);
    EXPECT_EQ(samples[LineSeries("tavro_line_errors_total", line)], 0);
  }
  // The MQTT output appears as a connection whose peer is the broker's loopback address and port.
  EXPECT_EQ(
      samples["tavro_output_connected{output=\"mqtt\",peer=\"127.0.0.1:" + std::to_string(broker_->port()) + "\"}"], 1);

  // The counters are those the line publishes as its status: never behind a
  // status published earlier.
  const auto published = client->WaitFor("plant/press/status", [](const Message& m) {
    // A status with rounds above zero guarantees that the comparison below is not trivially 0 <=
    // 0.
    return Json(m).value("state", "") == "up" && Json(m).value("rounds", 0) > 0;
  });
  ASSERT_TRUE(published) << gateway_->log();
  // Scraped after the status arrived. Counters only grow, so each one must be at least the
  // published number.
  samples = MetricsNow();
  for (const char* counter : {"rounds", "telegrams"}) {
    EXPECT_GE(samples[LineSeries(std::string("tavro_line_") + counter + "_total", "press")],
              Json(*published)[counter].get<double>())
        << counter;
  }

  // A change in the PLC's memory shows in both.
  Set(*press_, "MW12=0x4321");
  // count() is checked before at(), so a scrape without the series waits instead of throwing.
  // 0x4321 is 17185.
  samples = WaitForMetrics([](const Samples& s) {
    return s.count(PointSeries("tavro_point_value", "press/speed")) &&
           s.at(PointSeries("tavro_point_value", "press/speed")) == 0x4321;
  });
  EXPECT_EQ(samples[PointSeries("tavro_point_value", "press/speed")], 0x4321);
  // The test relies on speed being the press line's first point in /api/status.
  const nlohmann::json status = WaitForStatus([](const nlohmann::json& s) {
    return FindLine(s, "press") && (*FindLine(s, "press"))["points"][0]["value"] == 0x4321;
  });
  EXPECT_EQ((*FindLine(status, "press"))["points"][0]["value"], 0x4321) << status.dump();

  // The oven's PLC goes: its line is down with the reason the broker got too,
  // its points stale with their last good values.
  oven_->Stop();
  // Polls until the oven line's up series reads 0.
  samples = WaitForMetrics([](const Samples& s) {
    return s.count(LineSeries("tavro_line_up", "oven")) && s.at(LineSeries("tavro_line_up", "oven")) == 0;
  });
  EXPECT_EQ(samples[LineSeries("tavro_line_up", "oven")], 0) << gateway_->log();
  // One PLC failing leaves the other line up.
  EXPECT_EQ(samples[LineSeries("tavro_line_up", "press")], 1);
  for (const char* key : {"oven/level", "oven/temp"}) {
    // The oven's points must keep their values from kStartValues while marked stale.
    EXPECT_EQ(samples[PointSeries("tavro_point_quality", key, "stale")], 1) << key;
    EXPECT_EQ(samples[PointSeries("tavro_point_value", key)], kStartValues.at(key)) << key;
  }
  const auto down =
      client->WaitFor("plant/oven/status", [](const Message& m) { return Json(m).value("state", "") == "down"; });
  ASSERT_TRUE(down) << gateway_->log();
  // The JSON's error for the oven must be the text the MQTT status carried.
  const nlohmann::json oven = *FindLine(StatusNow(), "oven");
  EXPECT_EQ(oven["state"], "down");
  EXPECT_EQ(oven["error"], Json(*down)["error"]) << oven.dump();
  EXPECT_EQ(oven["points"][0]["quality"], "stale");
  // 1.5 is the oven line's first point, level.
  EXPECT_EQ(oven["points"][0]["value"], 1.5);
}

// Each Modbus client is a connection of the gateway's, as its broker link is.
TEST_F(GatewayHttp, ModbusClientsAreConnectionsInTheMetrics) {
  // The Modbus output gets a free port of its own, beside the HTTP one.
  const int modbus_port = testing::FreeLoopbackPort();
  // The leading newline starts a new [modbus] table after whatever the [http] section holds.
  StartGateway("\n[modbus]\nlisten = \"127.0.0.1:" + std::to_string(modbus_port) + "\"\n");
  const std::string listening = "listening on 127.0.0.1:" + std::to_string(modbus_port);
  // The log so far is searched first, and the line is only waited for if it is not there yet.
  if (gateway_->log().find(listening) == std::string::npos) {
    ASSERT_FALSE(gateway_->WaitForLog(listening).empty()) << gateway_->log();
  }
  const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(modbus_port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A real TCP client of the Modbus output.
  ASSERT_EQ(connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  sockaddr_in local{};
  socklen_t length = sizeof local;
  // The kernel's ephemeral port for this socket is the peer port the gateway sees, so the series
  // key can be built exactly.
  ASSERT_EQ(getsockname(client, reinterpret_cast<sockaddr*>(&local), &length), 0);
  const std::string series =
      "tavro_output_connected{output=\"modbus\",peer=\"127.0.0.1:" + std::to_string(ntohs(local.sin_port)) + "\"}";
  // Polls until the gateway shows this connection.
  Samples samples = WaitForMetrics([&](const Samples& s) { return s.count(series) > 0; });
  EXPECT_EQ(samples[series], 1) << gateway_->log();
  close(client);
  // Once the client closes, the series must vanish, not merely drop to 0.
  samples = WaitForMetrics([&](const Samples& s) { return s.count(series) == 0; });
  EXPECT_EQ(samples.count(series), 0u) << "a closed client is still shown";
}

TEST_F(GatewayHttp, PromtoolAcceptsTheMetrics) {
  const std::string promtool = testing::FindExecutable("promtool");
  // Without promtool the test is skipped rather than failed.
  if (promtool.empty()) GTEST_SKIP() << "promtool is not installed (Debian: prometheus)";
  // A float whose bits hold no number is served as Prometheus' NaN.
  Set(*oven_, "MW11=0x7FC0");
  StartGateway();
  // The result is not checked here. The body check below fails if NaN was never served.
  WaitForStatus([](const nlohmann::json& s) {
    return FindLine(s, "oven") && (*FindLine(s, "oven"))["points"][0]["value"] == "NaN";
  });
  // A down line with stale points is also a state promtool has to accept.
  oven_->Stop();  // a line down, its points stale
  WaitForStatus(
      [](const nlohmann::json& s) { return FindLine(s, "oven") && (*FindLine(s, "oven"))["state"] == "down"; });
  auto answer = Client().Get("/metrics");
  ASSERT_TRUE(answer && answer->status == 200);
  // The value must be served as the literal text NaN.
  EXPECT_NE(answer->body.find(PointSeries("tavro_point_value", "oven/level") + " NaN\n"), std::string::npos)
      << answer->body;
  // promtool reads the metrics from this file on its standard input.
  const std::string file = WriteFile("metrics.txt", answer->body);
  const testing::CommandResult check =
      testing::RunCommand({"/bin/sh", "-c", "'" + promtool + "' check metrics <'" + file + "'"});
  EXPECT_EQ(check.exit_code, 0) << check.output << "\n" << answer->body;
  // Any output from promtool, even with exit code 0, means it found something to lint.
  EXPECT_EQ(check.output, "") << "promtool's lint findings";
}

// "press/speed" -> the text its cell shows, for every point on the page.
constexpr const char* kShownValues =
    "JSON.stringify(Object.fromEntries([...document.querySelectorAll('td.value')]"
    ".map(e => [e.dataset.line + '/' + e.dataset.point, e.textContent])))";

// Anything Evaluate gives back other than the stringified object, such as a page that is not yet
// loaded, yields an empty map.
std::map<std::string, std::string> ShownValues(Browser& browser) {
  const nlohmann::json text = browser.Evaluate(kShownValues);
  if (!text.is_string()) return {};
  return nlohmann::json::parse(text.get<std::string>()).get<std::map<std::string, std::string>>();
}

// Polls the page every 200 ms until `done` holds or kPatience passes, and returns the last map
// either way.
std::map<std::string, std::string> WaitForShown(
    Browser& browser, const std::function<bool(const std::map<std::string, std::string>&)>& done) {
  std::map<std::string, std::string> shown;
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    shown = ShownValues(browser);
    if (done(shown)) break;
    std::this_thread::sleep_for(200ms);
  }
  return shown;
}

// TAVRO_TEST_ARTEFACTS is a macro supplied at build time. The folder is created if needed, and the
// screenshots written there outlast the test.
std::string ArtefactFolder() {
  const std::string folder = TAVRO_TEST_ARTEFACTS;
  std::filesystem::create_directories(folder);
  return folder;
}

TEST_F(GatewayHttp, PageInABrowserShowsEveryValueAndFollowsTheMemory) {
  // Missing() gives a reason when no browser can run, and the test is skipped with it.
  if (const std::string why = Browser::Missing(); !why.empty()) GTEST_SKIP() << why;
  StartGateway();
  ASSERT_TRUE(AllGood(WaitForStatus(AllGood))) << gateway_->log();
  std::filesystem::create_directories(Path("profile"));
  // The browser keeps its profile in the test's own folder.
  Browser browser(Path("profile"));
  ASSERT_TRUE(browser.started()) << browser.error();
  // Opens the page in a 1000 by 700 window.
  ASSERT_TRUE(browser.Open("http://127.0.0.1:" + std::to_string(port_) + "/", 1000, 700)) << browser.error();
  std::map<std::string, std::string> expected;
  // Each expected text is the default stream form of the double: 4660, 1, -3, 87672, 1.5 and 500.
  // All have at most six significant digits, so all are printed exactly.
  for (const auto& [key, value] : kStartValues) expected[key] = (std::ostringstream() << value).str();
  auto shown = WaitForShown(browser, [&](const auto& s) { return s == expected; });
  ASSERT_EQ(shown, expected) << browser.error();
  // Both lines' state cells, in page order, must read up.
  EXPECT_EQ(browser.Evaluate("[...document.querySelectorAll('.state')].map(e => e.textContent).join()"), "up,up");

  // The page follows the memory by itself: the same document, not a new one.
  ASSERT_EQ(browser.Evaluate("window.loadedOnce = 'yes'"), "yes");
  // 0x4321 is printed as 17185 below.
  Set(*press_, "MW12=0x4321");
  Set(*oven_, "MW30=777");
  // The text that cell should show now.
  expected["press/speed"] = "17185";
  expected["oven/temp"] = "777";
  shown = WaitForShown(browser, [&](const auto& s) { return s == expected; });
  EXPECT_EQ(shown, expected) << browser.error();
  // The marker set on window survives only if the page updated itself. A reload would have dropped
  // it.
  EXPECT_EQ(browser.Evaluate("window.loadedOnce"), "yes") << "the page was loaded again";

  // The oven's PLC goes: the page says so, why, and that its values are stale.
  oven_->Stop();
  // Polls /api/status until the oven line is down.
  const nlohmann::json down = WaitForStatus(
      [](const nlohmann::json& s) { return FindLine(s, "oven") && (*FindLine(s, "oven"))["state"] == "down"; });
  // The reason the page must show is the one the JSON gives.
  const std::string reason = (*FindLine(down, "oven"))["error"];
  // A script that joins the oven section's state, its reason and its quality cells with '|' into
  // one string.
  const std::string shown_state =
      "(() => { const s = document.querySelector('section[data-line=oven]'); return s.querySelector('.state')"
      ".textContent + '|' + s.querySelector('.reason').textContent + '|' + [...s.querySelectorAll('span.quality')]"
      ".map(e => e.textContent).join(); })()";
  // The reason cell carries the state as a prefix, as in "down|down: <error>|stale,stale".
  const std::string expected_state = "down|down: " + reason + "|stale,stale";
  nlohmann::json state;
  // The sleep is the loop's step, so the page is read every 200 ms until it matches or kPatience
  // passes.
  for (const auto deadline = std::chrono::steady_clock::now() + kPatience; std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(200ms)) {
    state = browser.Evaluate(shown_state);
    if (state == expected_state) break;
  }
  EXPECT_EQ(state, expected_state) << browser.error();
  EXPECT_EQ(ShownValues(browser), expected) << "the last good values stay";
  // The desktop screenshot is saved in the artefact folder.
  ASSERT_TRUE(browser.Screenshot(ArtefactFolder() + "/gateway-status-desktop.png")) << browser.error();

  // On a phone's width the same values, in the same page.
  ASSERT_TRUE(browser.Open("http://127.0.0.1:" + std::to_string(port_) + "/", 390, 844)) << browser.error();
  // The second Open loads the page again at phone size, so the values must arrive afresh.
  shown = WaitForShown(browser, [&](const auto& s) { return s == expected; });
  EXPECT_EQ(shown, expected) << browser.error();
  // True only if the page needs no sideways scrolling 390 px wide.
  EXPECT_EQ(browser.Evaluate("document.documentElement.scrollWidth <= window.innerWidth"), true)
      << "the page is wider than the phone";
  ASSERT_TRUE(browser.Screenshot(ArtefactFolder() + "/gateway-status-phone.png")) << browser.error();
}

// No credentials means no Authorization header is sent.
struct AuthCase {
  const char* what;
  std::optional<std::pair<std::string, std::string>> credentials;
  int status;
};

TEST_F(GatewayHttp, BasicAuthenticationRefusesWhoHasNotThePassword) {
  // The whole line before its end is the password, colon included. The colon does not split a user
  // from a password here.
  std::ofstream(Path("http.pass")) << "s3cret:with colon\n";
  // The gateway runs with a user and a password file.
  StartGateway("user = \"viewer\"\npassword_file = \"http.pass\"\n");
  const std::vector<AuthCase> cases = {
      {"no credentials", std::nullopt, 401},
      {"a wrong password", std::pair<std::string, std::string>{"viewer", "s3cret"}, 401},
      {"the password with its line end", std::pair<std::string, std::string>{"viewer", "s3cret:with colon\n"}, 401},
      {"a wrong user", std::pair<std::string, std::string>{"admin", "s3cret:with colon"}, 401},
      {"the right ones", std::pair<std::string, std::string>{"viewer", "s3cret:with colon"}, 200},
  };
  // Every case is tried on the page, the JSON and the metrics alike.
  for (const AuthCase& c : cases) {
    for (const char* path : {"/", "/api/status", "/metrics"}) {
      SCOPED_TRACE(std::string(c.what) + " " + path);
      httplib::Client client = Client();
      // Set only when the case has credentials.
      if (c.credentials) client.set_basic_auth(c.credentials->first.c_str(), c.credentials->second.c_str());
      const auto answer = client.Get(path);
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->status, c.status);
      if (c.status == 401) {
        // Every refusal carries the Basic challenge with this realm and charset.
        EXPECT_EQ(answer->get_header_value("WWW-Authenticate"), "Basic realm=\"tavro-gateway\", charset=\"UTF-8\"");
        // A refusal must not give away what the gateway serves, such as a line's name.
        EXPECT_EQ(answer->body.find("press"), std::string::npos) << answer->body;
      }
    }
  }
}

TEST_F(GatewayHttp, HttpsWithATestCertificate) {
  // A CA with a server certificate and key, made for this test.
  const testing::Certificates certificates = testing::MakeCertificates(Path("certs"));
  StartGateway("[http.tls]\ncert_file = \"" + certificates.server_cert + "\"\nkey_file = \"" + certificates.server_key +
               "\"\n");
  // The log must name https for the page.
  EXPECT_NE(gateway_->log().find("serving the status page on https://127.0.0.1:"), std::string::npos)
      << gateway_->log();
  httplib::SSLClient secure(kHost, port_);
  secure.set_ca_cert_path(certificates.ca_file.c_str());
  // The server's certificate must verify against the test CA.
  secure.enable_server_certificate_verification(true);
  secure.set_read_timeout(kPatience);
  const auto answer = secure.Get("/metrics");
  ASSERT_TRUE(answer) << httplib::to_string(answer.error());
  EXPECT_EQ(answer->status, 200);
  // The metrics arrive over TLS.
  EXPECT_NE(answer->body.find("tavro_line_up{line=\"press\"}"), std::string::npos);

  // A client that trusts another CA does not take the gateway's certificate.
  const testing::Certificates other = testing::MakeCertificates(Path("other"));
  httplib::SSLClient doubting(kHost, port_);
  doubting.set_ca_cert_path(other.ca_file.c_str());
  doubting.enable_server_certificate_verification(true);
  // Verification against the other CA fails, so no answer is returned.
  EXPECT_FALSE(doubting.Get("/metrics"));
  // Plain HTTP gets no status.
  const auto plain = Client().Get("/metrics");
  // Plain HTTP to the TLS port either gets no answer or no 200.
  EXPECT_FALSE(plain && plain->status == 200);
}

// status_line ends with a space, so "HTTP/1.1 400 " cannot match a longer status number.
struct RawCase {
  const char* what;
  std::string request;
  std::string status_line;
};

// A steady client runs alongside the malformed requests to show that they do not disturb it.
TEST_F(GatewayHttp, MalformedAndChangingRequestsAreRefusedAndOthersServed) {
  StartGateway();
  ASSERT_TRUE(AllGood(WaitForStatus(AllGood))) << gateway_->log();
  // A client asking five times a second throughout, each time on a new
  // connection: on a kept one, a request sent just as the server lets the
  // idle connection go finds it closed, which clients meet by asking again.
  std::atomic<bool> done{false};
  // The steady client's answers with a 200.
  std::atomic<int> served{0};
  // Its requests that got no answer or a status other than 200.
  std::atomic<int> failed{0};
  std::thread steady([&] {
    httplib::Client client = Client();
    while (!done) {
      const auto answer = client.Get("/api/status");
      (answer && answer->status == 200 ? served : failed)++;
      std::this_thread::sleep_for(200ms);
    }
  });
  // Each request goes out on its own raw connection, with the status line its answer must start
  // with.
  const std::vector<RawCase> cases = {
      {"garbage", "GARBAGE\r\n\r\n", "HTTP/1.1 400 "},
      {"binary", std::string("\x00\x01\x02\xff\r\n\r\n", 8), "HTTP/1.1 400 "},
      {"unknown method", "BREW / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 "},
      {"a header line too long", "GET / HTTP/1.1\r\nHost: x\r\nX: " + std::string(10000, 'a') + "\r\n\r\n",
       "HTTP/1.1 400 "},
      {"a path too long", "GET /" + std::string(10000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 414 "},
      {"a GET with a body", "GET /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", "HTTP/1.1 400 "},
      {"a POST", "POST /api/status HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}", "HTTP/1.1 405 "},
      {"a PUT", "PUT /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 405 "},
      {"a DELETE", "DELETE / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 405 "},
      {"a large POST", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\n", "HTTP/1.1 405 "},
      {"an unknown path", "GET /etc/passwd HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 404 "},
      {"a path outside", "GET /../../etc/passwd HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 404 "},
  };
  for (const RawCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A new raw connection for each case.
    RawConnection connection(port_);
    ASSERT_TRUE(connection.connected());
    connection.Send(c.request);
    const std::string answer = connection.ReadToEnd();
    // rfind at position 0 tests whether the answer starts with the expected status line.
    EXPECT_EQ(answer.rfind(c.status_line, 0), 0u) << answer.substr(0, 200);
    // No contents of a system file may come back.
    EXPECT_EQ(answer.find("root:"), std::string::npos);
  }
  // The steady client is stopped and joined before its counters are read.
  done = true;
  steady.join();
  EXPECT_EQ(failed, 0) << "the steady client lost answers";
  // More than ten answers at five a second means the steady client kept being served for over two
  // seconds.
  EXPECT_GT(served, 10);
  // No HTTP request may lead to a write on either PLC.
  EXPECT_EQ(press_->counters().write_requests + oven_->counters().write_requests, 0u);
}

// A reload moves the page. Another gateway on the same port does not share
// it (which SO_REUSEPORT, httplib's own choice, would allow): it waits for the
// port and takes it once the first is gone.
TEST_F(GatewayHttp, AReloadMovesThePageAndAPortInUseIsWaitedFor) {
  StartGateway();
  const int moved = testing::FreeLoopbackPort();
  // Rewrites the running gateway's configuration with the page on a new port, to be picked up by
  // SIGHUP.
  WriteConfig("gateway.toml", moved);
  gateway_->Signal(SIGHUP);
  EXPECT_FALSE(gateway_->WaitForLog("serving the status page on http://127.0.0.1:" + std::to_string(moved)).empty())
      << gateway_->log();
  const auto there = Client(moved).Get("/api/status");
  ASSERT_TRUE(there) << httplib::to_string(there.error());
  EXPECT_EQ(there->status, 200);
  // After the reload the old port must refuse connections.
  EXPECT_FALSE(Client().Get("/api/status")) << "the old port still serves";

  const std::string second_config = Path("second.toml");
  // The second gateway's configuration is built under "second" rather than "plant", with [http] on
  // the moved port only when asked.
  auto second_text = [&](bool http) {
    return BrokerSection("second") +
           (http ? "[http]\nlisten = \"127.0.0.1:" + std::to_string(moved) + "\"\n\n" : std::string()) +
           TwoLines(folder_.path());
  };
  WriteFile("second.toml", second_text(true));
  GatewayProcess second(second_config);
  // The second gateway logs that the port is taken, and keeps running.
  EXPECT_FALSE(second.WaitForLog("http: cannot listen on 127.0.0.1:" + std::to_string(moved)).empty()) << second.log();
  // Ten answers, all from the first gateway, show the port is not shared.
  for (int i = 0; i < 10; ++i) {
    const auto answer = Client(moved).Get("/api/status");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
  }
  // The second gateway has not started serving.
  EXPECT_EQ(second.log().find("serving the status page"), std::string::npos) << second.log();
  gateway_->Signal(SIGTERM);
  EXPECT_EQ(gateway_->Finish().exit_code, 0) << gateway_->log();
  // Once the first gateway is gone, the second one binds the port it was waiting for.
  EXPECT_FALSE(second.WaitForLog("serving the status page on http://127.0.0.1:" + std::to_string(moved)).empty())
      << second.log();
  const auto taken = Client(moved).Get("/api/status");
  ASSERT_TRUE(taken) << httplib::to_string(taken.error());
  EXPECT_EQ(taken->status, 200);

  // Without [http] nothing serves, and the lines go on.
  WriteFile("second.toml", second_text(false));
  // Reloads the second gateway without [http].
  second.Signal(SIGHUP);
  EXPECT_FALSE(second.WaitForLog("reloading").empty());
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  // Polls until nothing answers on the port, or kPatience passes.
  while (Client(moved).Get("/api/status") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_FALSE(Client(moved).Get("/api/status")) << second.log();
  second.Signal(SIGTERM);
  EXPECT_EQ(second.Finish().exit_code, 0) << second.log();
}

// Reads the Threads field from /proc/<pid>/status. Returns 0 if the file or the field is absent.
size_t ThreadCount(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // stoul skips the whitespace that follows "Threads:".
    if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
  }
  return 0;
}

TEST_F(GatewayHttp, IdleConnectionsAreBoundedAndTheLinesGoOn) {
  auto client = Subscriber("plant/press/speed");
  StartGateway();
  ASSERT_TRUE(AllGood(WaitForStatus(AllGood))) << gateway_->log();
  // The gateway's thread count once everything is up, as the baseline.
  const size_t threads_before = ThreadCount(gateway_->pid());
  // Far more connections than the gateway serves at once, each silent.
  std::vector<std::unique_ptr<RawConnection>> idle;
  // 48 connections that never send a byte.
  for (int i = 0; i < 48; ++i) idle.push_back(std::make_unique<RawConnection>(port_));
  std::this_thread::sleep_for(1s);
  // Allows at most two threads more than before, so idle connections do not each get a thread.
  EXPECT_LE(ThreadCount(gateway_->pid()), threads_before + 2) << "a thread per connection";
  // The lines and the broker go on meanwhile.
  Set(*press_, "MW12=0x2222");
  // Polling and publishing must go on while the connections sit idle.
  EXPECT_TRUE(client->WaitFor("plant/press/speed", ValueIs(0x2222))) << gateway_->log();
  // The silent ones are let go after the read time-out, and a client is served again.
  const auto answer = Client().Get("/api/status");
  ASSERT_TRUE(answer) << httplib::to_string(answer.error());
  EXPECT_EQ(answer->status, 200);
  // Closes every idle socket before the gateway is stopped.
  idle.clear();
  gateway_->Signal(SIGTERM);
  // A clean exit despite the idle connections.
  EXPECT_EQ(gateway_->Finish().exit_code, 0) << gateway_->log();
}

}  // namespace
}  // namespace tavro::test
