// tavro against tavro-sim in a process of its own, as a commissioning
// engineer uses them: the port by path, the PLC model from -m or from the
// driver's own lookup in the current folder, and --trace relaying a real port.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <grp.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "testsupport/tool_run.h"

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

// Talking to a port needs the PLC model: from -m, or from an initialisation
// file the driver reads (--init) that names the instance's model.
TEST(SimProcessTest, ModelFromMOrFromAnInitFile) {
  SimProcess sim("ps306", {"--set", "MW12=0x1234"});
  TempFolder folder;
  ToolRun run = Tavro({"-p", sim.link(), "read", "MW12"});
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "tavro: no PLC model: give -m ps32, ps306 or ps316 (tavro -p " + sim.link() +
                         " detect finds it), or --init FILE\n");

  const std::string init = folder.path() + "/TAVRO.INT";
  std::ofstream(init) << "#01 = 2\n#03 = 6\n";
  run = Tavro({"-p", sim.link(), "-n", "3", "--init", init, "-v", "read", "MW12"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(Contains(run.err, "[32] TAVRO> KOV 3 is PS306 or PS316 plc")) << run.err;
  EXPECT_EQ(run.out, "[MW12]: 4660\n");
  // A port named relative to the current folder stays so with --init.
  std::filesystem::create_symlink(sim.link(), folder.path() + "/ttyPLC");
  run = Tavro({"-p", "ttyPLC", "-n", "3", "--init", init, "read", "MW12"}, folder.path());
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "[MW12]: 4660\n");

  // The file is read as given, from any folder, whatever its name.
  const std::string relative = std::filesystem::relative(init, folder.path()).string();
  run = Tavro({"-p", sim.link(), "-n", "2", "--init", relative, "read", "MW12"}, folder.path());
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "tavro: --init " + init +
                         ": no line names the PLC model of instance 2 (e.g. '#02 = 2' for a PS32, '#02 = 6' for a "
                         "PS306/PS316)\n");
  run = Tavro({"-p", sim.link(), "--init", folder.path() + "/nothing.INT", "read", "MW12"});
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_TRUE(Contains(run.err, "nothing.INT: no such file")) << run.err;
}

// detect asks with each model's code; only the simulated PLC's own code is
// answered, the other model's telegrams go unanswered as on a shared line.
TEST(SimProcessTest, DetectTellsWhichModelAnswers) {
  struct Case {
    const char* model;
    const char* use;
  };
  for (const Case c : {Case{"ps32", "ps32"}, Case{"ps306", "ps306"}, Case{"ps316", "ps306"}}) {
    SCOPED_TRACE(c.model);
    SimProcess sim(c.model, {"--set", "MW0=0x1234"});
    const ToolRun run = Tavro({"-p", sim.link(), "-o", "0.2", "detect"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    const bool ps32 = std::string(c.use) == "ps32";
    EXPECT_EQ(run.out, "line: " + sim.link() + ", 9600 8N2, time-out 0.2 s x 6 attempts\n" +
                           "PS32         (code 02): " + (ps32 ? "answers (MW0 = 4660)" : "no reply") + "\n" +
                           "PS306/PS316  (code 03): " + (ps32 ? "no reply" : "answers (MW0 = 4660)") + "\n" +
                           "the PLC is a " + (ps32 ? "PS32" : "PS306/PS316") + ": use -m " + c.use + "\n");
    EXPECT_EQ(run.err, "");
  }
}

TEST(SimProcessTest, DetectWithTheLineSettingsGivenAndAsJson) {
  SimProcess sim("ps306", {"--set", "MW0=7"});
  ToolRun run = Tavro({"-p", sim.link(), "-b", "19200", "-P", "even", "-o", "0.2", "--json", "detect"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  const auto document = nlohmann::json::parse(run.out);
  EXPECT_EQ(document["port"], sim.link());
  EXPECT_EQ(document["line"], "19200 8E2, time-out 0.2 s x 6 attempts");
  ASSERT_EQ(document["models"].size(), 2u);
  EXPECT_EQ(document["models"][0],
            nlohmann::json::parse(R"({"model":"ps32","code":2,"answers":false,"value":null,"error":"no reply"})"));
  EXPECT_EQ(document["models"][1],
            nlohmann::json::parse(R"({"model":"ps306","code":3,"answers":true,"value":7,"error":null})"));
  EXPECT_EQ(document["model"], "ps306");

  SimProcess silent("ps32", {"--faults", "no-reply=1"});
  run = Tavro({"-p", silent.link(), "-o", "0.05", "detect"});
  EXPECT_EQ(run.exit_code, 4);
  EXPECT_TRUE(Contains(run.out, "PS32         (code 02): no reply\n")) << run.out;
  EXPECT_TRUE(Contains(run.out,
                       "no PLC answered: check the port, the cable, that the PLC is on, and the line "
                       "settings (-b -d -s -P)\n"))
      << run.out;
}

// -v heads the output with what is in use.
TEST(SimProcessTest, VerboseHeaderNamesWhatIsInUse) {
  SimProcess sim("ps316", {});
  ToolRun run = Tavro({"-p", sim.link(), "-m", "ps316", "-v", "poll", "-l", "200", "-1", "MW1"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(
      run.err.rfind("tavro: PS316 on " + sim.link() + ", 9600 8N2, time-out 1.0 s x 6 attempts, poll 200 ms\n", 0), 0u)
      << run.err;
  run = Tavro({"-p", sim.link(), "-m", "ps306", "-b", "4800", "-d", "7", "-P", "odd", "-s", "1", "-o", "250ms", "-v",
               "read", "MW1"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err.rfind("tavro: PS306 on " + sim.link() + ", 4800 7O1, time-out 0.25 s x 6 attempts\n", 0), 0u)
      << run.err;
}

// A port that cannot be opened says why, at the default verbosity.
TEST(SimProcessTest, PortThatRefusesTheLineSettings) {
  SimProcess sim("ps32", {});
  ToolRun run = Tavro({"-p", sim.link(), "-m", "ps32", "-s", "1.5", "read", "MW1"});
  EXPECT_EQ(run.exit_code, 4);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "tavro: cannot open port " + sim.link() +
                         ": it refuses the line settings 9600 8N1.5: one and a half stop bits go with 5 data bits "
                         "only (-s 1.5 needs -d 5)\n");
  run = Tavro({"-p", sim.link(), "-m", "ps32", "-d", "5", "-s", "2", "read", "MW1"});
  EXPECT_EQ(run.exit_code, 4);
  EXPECT_TRUE(Contains(run.err,
                       ": it refuses the line settings 9600 5N2: 5 data bits take one or one and a half "
                       "stop bits (-s 1 or -s 1.5)\n"))
      << run.err;
}

TEST(SimProcessTest, PortNotPermittedForTheUser) {
  // Root may open anything: the tool then runs as nobody, as a user outside
  // the device's group would; another user gets a device of its own shut.
  const bool root = geteuid() == 0;
  if (root && access("/usr/bin/setpriv", X_OK) != 0)
    GTEST_SKIP() << "running as root without setpriv to drop privileges";
  const group* dialout = getgrnam("dialout");
  if (root && dialout == nullptr) GTEST_SKIP() << "no group dialout to hand the device to";
  struct Case {
    mode_t mode;
    std::string cause;
  };
  const Case cases[] = {
      {0600,
       "not permitted for this user (the device's mode 0600 lets only its owner open it: run as that user or "
       "change the device's permissions)"},
      {0660,
       "not permitted for this user (the device belongs to group dialout: add the user to it, e.g. sudo "
       "usermod -aG dialout $USER, and log in again)"},
  };
  for (const Case& c : cases) {
    if (!root && c.mode == 0660) continue;  // only root can hand a device to another group
    SimProcess sim("ps32", {});
    ToolRun run;
    if (root) {
      ASSERT_EQ(chown(sim.slave().c_str(), 0, dialout->gr_gid), 0);
      ASSERT_EQ(chmod(sim.slave().c_str(), c.mode), 0);
      run = RunTool("/usr/bin/setpriv", {"--reuid=nobody", "--regid=nogroup", "--clear-groups", TAVRO_CLI_PATH, "-p",
                                         sim.slave(), "-m", "ps32", "read", "MW1"});
    } else {
      ASSERT_EQ(chmod(sim.slave().c_str(), 0), 0);
      run = Tavro({"-p", sim.slave(), "-m", "ps32", "read", "MW1"});
    }
    EXPECT_EQ(run.exit_code, 4) << run.err;
    if (root) {
      EXPECT_EQ(run.err, "tavro: cannot open port " + sim.slave() + ": " + c.cause + "\n");
    } else {
      EXPECT_TRUE(Contains(run.err, "tavro: cannot open port " + sim.slave() + ": not permitted for this user"))
          << run.err;
    }
  }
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
  BackgroundTool holder(TAVRO_CLI_PATH, {"-p", sim.link(), "-m", "ps32", "poll", "-l", "50", "MW1"});
  ASSERT_FALSE(holder.WaitForLine("[MW1]", std::chrono::seconds(20)).empty());
  const ToolRun run = Tavro({"-p", sim.link(), "-m", "ps32", "read", "MW1"});
  EXPECT_EQ(run.exit_code, 4);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "tavro: cannot open port " + sim.link() + ": it is held by another process, pid " +
                         std::to_string(holder.pid()) + " (tavro); close that program or use another port\n");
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
  const ToolRun run = Tavro({"-p", sim.link(), "-m", "ps32", "--trace", "-o", "2s", "read", "MW12"});
  EXPECT_EQ(run.exit_code, 4);
  for (int attempt = 1; attempt <= 6; ++attempt) {
    const std::string prefix = "PLC  attempt " + std::to_string(attempt) + "  ";
    EXPECT_TRUE(Contains(run.err, "<< " + prefix + "response      check BAD")) << run.err;
  }
  EXPECT_FALSE(Contains(run.err, "attempt 7")) << run.err;
}

}  // namespace
}  // namespace tavro::test
