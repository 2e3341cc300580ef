// tavro against tavro-sim in a process of its own, as a commissioning
// engineer uses them: the port by path, the PLC model from -m or from the
// driver's own lookup in the current folder, and --trace relaying a real port.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "cli/tool_run.h"

namespace tavro::test {
namespace {

using Args = std::vector<std::string>;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// tavro-sim on a pseudo-terminal, with a link to it in a temporary folder.
class SimProcess {
 public:
  SimProcess(const std::string& model, Args extra) {
    Args args = {"--model", model, "--link", link_};
    args.insert(args.end(), extra.begin(), extra.end());
    process_ = std::make_unique<BackgroundTool>(TAVRO_SIM_PATH, args);
    slave_ = process_->WaitForLine("/", std::chrono::seconds(20));
  }
  ~SimProcess() {
    process_->Signal(SIGTERM);
    process_->Finish();
  }
  const std::string& link() const { return link_; }
  const std::string& slave() const { return slave_; }

 private:
  TempFolder folder_;
  std::string link_ = folder_.path() + "/plc0";
  std::unique_ptr<BackgroundTool> process_;
  std::string slave_;
};

ToolRun Tavro(Args args, const std::string& folder = "") {
  return RunTool(TAVRO_CLI_PATH, args, std::chrono::seconds(60), folder);
}

TEST(SimProcessTest, ModelFromTheCommandLine) {
  SimProcess sim("ps306", {"--set", "MW12=0x1234"});
  ASSERT_FALSE(sim.slave().empty());
  // The link's path is longer than a port name may be; the slave's is not.
  for (const std::string& port : {sim.link(), sim.slave()}) {
    const ToolRun run = Tavro({"--port", port, "-m", "ps306", "read", "MW12"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "[MW12]: 4660\n");
  }
}

// Without -m the driver reads the initialisation file of the current folder,
// and without one it takes the PLC for a PS32: the PS306 does not answer
// telegrams with a PS32's PLC code, so the read fails instead of giving
// another address's value.
TEST(SimProcessTest, ModelFromTheFolderWithoutM) {
  SimProcess sim("ps306", {"--set", "MW12=0x1234"});
  TempFolder folder;
  ToolRun run = Tavro({"-p", sim.link(), "-n", "3", "-v", "read", "MW12"}, folder.path());
  EXPECT_NE(run.exit_code, 0) << run.err;
  EXPECT_TRUE(Contains(run.err, "[32] TAVRO> ReadInitFile() default plc = PS32 used")) << run.err;
  EXPECT_EQ(run.out.find("[MW12]: "), std::string::npos) << run.out;

  std::ofstream(folder.path() + "/TAVRO03.INT") << "#03 = 6\n";
  run = Tavro({"-p", sim.link(), "-n", "3", "-v", "read", "MW12"}, folder.path());
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(Contains(run.err, "[32] TAVRO> KOV 3 is PS306 or PS316 plc")) << run.err;
  EXPECT_EQ(run.out, "[MW12]: 4660\n");
}

// -m works in a private folder: the user's folder is neither read nor
// changed, and nothing of the tool's is left behind.
TEST(SimProcessTest, PrivateFolderLeavesNothingBehind) {
  SimProcess sim("ps32", {"--set", "MW12=0x1234"});
  TempFolder folder;
  std::ofstream(folder.path() + "/TAVRO.INT") << "#01 = 6\n";
  const std::string tmp = folder.path() + "/tmp";
  ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
  ASSERT_EQ(setenv("TMPDIR", tmp.c_str(), 1), 0);
  // A relative port path still names the port after the tool changed folder.
  const std::string relative = std::filesystem::relative(sim.link(), folder.path()).string();
  const ToolRun run = Tavro({"-p", relative, "-m", "ps32", "-x", "read", "MW12"}, folder.path());
  unsetenv("TMPDIR");
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "[MW12]: 0x1234\n");
  EXPECT_EQ(rmdir(tmp.c_str()), 0) << "the private folder was left behind";
}

TEST(SimProcessTest, PortInUseIsALineFailure) {
  SimProcess sim("ps32", {});
  BackgroundTool holder(TAVRO_CLI_PATH, {"-p", sim.link(), "poll", "-l", "50", "MW1"});
  ASSERT_FALSE(holder.WaitForLine("[MW1]", std::chrono::seconds(20)).empty());
  const ToolRun run = Tavro({"-p", sim.link(), "read", "MW1"});
  EXPECT_EQ(run.exit_code, 4);
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(Contains(run.err, "tavro: cannot open port " + sim.link())) << run.err;
}

// --trace on a port: the tool opens the device itself and relays it, so every
// byte on the line is shown, the block check judged, and the attempts counted.
TEST(SimProcessTest, TraceRelaysARealPort) {
  SimProcess sim("ps32", {"--set", "MW12=0x1234"});
  ToolRun run = Tavro({"-p", sim.link(), "-m", "ps32", "--trace", "write", "MW13=0xBEEF"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(Contains(run.err, ">> PLC  attempt 1  write request check OK   0C 02 83 30 1A 30 1B ")) << run.err;
  EXPECT_TRUE(Contains(run.err, "<< PLC  attempt 1  ack                      06\n")) << run.err;
  EXPECT_TRUE(Contains(run.err, ">> PLC  attempt 1  data          check OK   0C 02 14 02 BE EF ")) << run.err;

  run = Tavro({"-p", sim.link(), "-m", "ps32", "--trace", "-x", "read", "MW12:2"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(Contains(run.out, "0x1234 0xBEEF")) << run.out;
  EXPECT_TRUE(Contains(run.err, ">> PLC  attempt 1  read request  check OK   0C 02 82 30 18 30 1B ")) << run.err;
  EXPECT_TRUE(Contains(run.err, "<< PLC  attempt 1  response      check OK   0C ")) << run.err;
  EXPECT_TRUE(Contains(run.err, " 04 12 34 BE EF ")) << run.err;
}

TEST(SimProcessTest, TraceOfARealPortShowsBadChecksAndEveryAttempt) {
  SimProcess sim("ps32", {"--faults", "bad-lrc=1"});
  // Every reply comes whole, so no attempt waits out its time-out; a short one
  // would only let a reply held up on a loaded machine fail by time-out and be
  // traced under the next attempt.
  const ToolRun run = Tavro({"-p", sim.link(), "--trace", "-o", "2s", "read", "MW12"});
  EXPECT_EQ(run.exit_code, 4);
  for (int attempt = 1; attempt <= 6; ++attempt) {
    const std::string prefix = "PLC  attempt " + std::to_string(attempt) + "  ";
    EXPECT_TRUE(Contains(run.err, "<< " + prefix + "response      check BAD")) << run.err;
  }
  EXPECT_FALSE(Contains(run.err, "attempt 7")) << run.err;
}

}  // namespace
}  // namespace tavro::test
