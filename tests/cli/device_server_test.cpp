// tavro through serial device servers, run as a user runs it: tavro-sim
// serving raw TCP itself (--listen), and Debian's ser2net in raw and RFC 2217
// mode in front of tavro-sim's pseudo-terminal. Reads and writes of every
// form, detect and -v naming the server and what it confirmed, a refused
// port, and a server that goes away and comes back on its port.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include "testsupport/tool_run.h"
#include "testsupport/ser2net.h"

namespace tavro::test {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

ToolRun Tavro(Args args) { return RunTool(TAVRO_CLI_PATH, args, 60s); }

// tavro-sim in a process of its own; `port()` is the line it printed: its
// pseudo-terminal, or tcp://HOST:PORT with --listen.
class SimProcess {
 public:
  explicit SimProcess(Args args) {
    args.insert(args.begin(), {"--model", "ps32", "--set", "MW12=0x1234"});
    process_ = std::make_unique<BackgroundTool>(TAVRO_SIM_PATH, args);
    port_ = process_->WaitForLine("/", 20s);
    if (!port_.empty() && port_.back() == '\n') port_.pop_back();
  }
  ~SimProcess() {
    process_->Signal(SIGTERM);
    process_->Finish();
  }
  const std::string& port() const { return port_; }

 private:
  std::unique_ptr<BackgroundTool> process_;
  std::string port_;
};

// Writes and reads of every form through `port`; 0xFF bytes are Telnet's IAC.
void EveryForm(const std::string& port, const Args& line = {}) {
  auto with = [&](Args args) {
    Args all = {"-p", port, "-m", "ps32", "-x"};
    all.insert(all.end(), line.begin(), line.end());
    all.insert(all.end(), args.begin(), args.end());
    return Tavro(all);
  };
  ToolRun run = with({"write", "MW13=0xFFFF", "MB3.0=255", "M3.10=1", "MB20.0:4=0xFF,0xFF,0,0xFE"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  run = with({"read", "MW12", "MW13", "MB3.0", "M3.10", "MB20.0:4", "MW13:2"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out,
            "[MW12]: 0x1234\n[MW13]: 0xFFFF\n[MB3.0]: 0xFF\n[M3.10]: 1\n[MB20.0:4]   +0: 0xFF 0xFF 0x00 0xFE\n"
            "[MW13:2]   +0: 0xFFFF 0x0000\n");
  run = with({"-q", "poll", "-1", "MW12", "MB3.0", "M3.10"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "0x1234\n0xFF\n1\n");
}

TEST(CliDeviceServer, SimulatorServingTcp) {
  SimProcess sim({"--listen", "127.0.0.1:0"});
  ASSERT_TRUE(Contains(sim.port(), "tcp://127.0.0.1:")) << sim.port();
  EveryForm(sim.port());

  const std::string address = sim.port().substr(6);
  ToolRun run = Tavro({"-p", sim.port(), "-m", "ps32", "-v", "read", "MW12"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(Contains(run.err, "tavro: device server " + address + ", raw TCP")) << run.err;

  run = Tavro({"-p", sim.port(), "-o", "100ms", "detect"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(Contains(run.out, "device server: " + address + ", raw TCP")) << run.out;
  EXPECT_TRUE(Contains(run.out, "the PLC is a PS32")) << run.out;
  run = Tavro({"-p", sim.port(), "-o", "100ms", "detect", "--json"});
  const auto document = nlohmann::json::parse(run.out);
  EXPECT_EQ(document["device_server"]["address"], address);
  EXPECT_EQ(document["device_server"]["protocol"], "tcp");
}

TEST(CliDeviceServer, RefusedAndMalformedPorts) {
  const std::string refused = "127.0.0.1:" + std::to_string(FreeLoopbackPort());
  ToolRun run = Tavro({"-p", "tcp://" + refused, "-m", "ps32", "read", "MW12"});
  EXPECT_EQ(run.exit_code, 4);
  EXPECT_EQ(run.err, "tavro: cannot open port tcp://" + refused + ": connection refused by " + refused + "\n");
  run = Tavro({"-p", "rfc2217://" + refused, "detect"});
  EXPECT_EQ(run.exit_code, 4);
  EXPECT_TRUE(Contains(run.err, "connection refused by " + refused)) << run.err;
  run = Tavro({"-p", "tcp://127.0.0.1", "-m", "ps32", "read", "MW12"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_TRUE(Contains(run.err, "expected HOST:PORT")) << run.err;
  run = Tavro({"-p", "tcp://" + refused, "-m", "ps32", "--trace", "read", "MW12"});
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_TRUE(Contains(run.err, "is a device server's")) << run.err;
}

// A server that takes the telegrams and never answers: no reply, as on a
// wire. One that goes away under a poll: each read after it fails at once.
TEST(CliDeviceServer, SilentServerAndLostConnection) {
  {
    SimProcess silent({"--listen", "127.0.0.1:0", "--faults", "no-reply=1"});
    const ToolRun run = Tavro({"-p", silent.port(), "-m", "ps32", "-o", "50ms", "read", "MW12"});
    EXPECT_EQ(run.exit_code, 4);
    EXPECT_TRUE(Contains(run.err, "MW12: no reply after 6 attempts")) << run.err;
  }
  auto plc = std::make_unique<SimProcess>(Args{"--listen", "127.0.0.1:0"});
  BackgroundTool poll(TAVRO_CLI_PATH,
                      {"-p", plc->port(), "-m", "ps32", "-o", "100ms", "-q", "poll", "-l", "100", "MW12"});
  ASSERT_FALSE(poll.WaitForLine("4660", 20s).empty());
  plc.reset();
  // -q: a read that failed leaves its line empty.
  EXPECT_TRUE(poll.WaitForOutput("\n\n", 20s)) << poll.out();
  poll.Signal(SIGINT);
  const ToolRun run = poll.Finish();
  EXPECT_TRUE(Contains(run.err, "MW12: read failed: DoRead() error sending data")) << run.err;
}

class CliThroughSer2net : public ::testing::TestWithParam<Ser2net::Mode> {};

TEST_P(CliThroughSer2net, ReadsWritesDetectAndTheHeader) {
  if (const std::string missing = Ser2net::Missing(); !missing.empty()) GTEST_SKIP() << missing;
  TempFolder folder;
  SimProcess sim({});
  ASSERT_FALSE(sim.port().empty());
  Ser2net server(sim.port(), GetParam(), folder.path());
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;
  const bool rfc2217 = GetParam() == Ser2net::Mode::kRfc2217;
  EveryForm(server.url(), {"-b", "19200", "-P", "even", "-s", "1"});

  const std::string address = "127.0.0.1:" + std::to_string(server.port());
  ToolRun run = Tavro({"-p", server.url(), "-m", "ps32", "-b", "19200", "-P", "even", "-s", "1", "-v", "read", "MW12"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(Contains(run.err, rfc2217 ? "tavro: device server " + address + ", RFC 2217, confirmed 19200 8E1"
                                        : "tavro: device server " + address + ", raw TCP"))
      << run.err;

  run = Tavro({"-p", server.url(), "-o", "100ms", "detect", "--json"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  const auto document = nlohmann::json::parse(run.out);
  EXPECT_EQ(document["model"], "ps32");
  EXPECT_EQ(document["device_server"]["protocol"], rfc2217 ? "rfc2217" : "tcp");
  if (rfc2217) {
    EXPECT_EQ(document["device_server"]["confirmed"], "9600 8N2");
    EXPECT_TRUE(document["device_server"]["signature"].is_string());
  }

  // Gone: the port cannot be opened; back on its port: the same command works.
  server.Kill();
  run = Tavro({"-p", server.url(), "-m", "ps32", "read", "MW12"});
  EXPECT_EQ(run.exit_code, 4);
  EXPECT_TRUE(Contains(run.err, "connection refused by " + address)) << run.err;
  ASSERT_TRUE(server.Start(&error)) << error;
  run = Tavro({"-p", server.url(), "-m", "ps32", "-q", "read", "MW12"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "4660\n");
}

INSTANTIATE_TEST_SUITE_P(Modes, CliThroughSer2net, ::testing::Values(Ser2net::Mode::kRaw, Ser2net::Mode::kRfc2217),
                         [](const auto& mode) { return mode.param == Ser2net::Mode::kRaw ? "Raw" : "Rfc2217"; });

}  // namespace
}  // namespace tavro::test
