// Captures made by the tools themselves, read by real tshark with the
// dissector: tavro --pcap against its simulator (through the relay, as for
// --trace) and against a tavro-sim process on a port, tavro-sim --pcap, the
// capture on standard output, and line faults scripted in the simulator.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/capture/tshark.h"
#include "testsupport/tool_run.h"

namespace tavro::test {
namespace {

using Args = std::vector<std::string>;

const std::vector<std::string> kFields = {"sucoma.dir",         "sucoma.type",        "sucoma.flags.no_telegram",
                                          "sucoma.plc",         "sucoma.start",       "sucoma.operand",
                                          "sucoma.value",       "sucoma.data",        "sucoma.noise",
                                          "sucoma.lrc.status",  "sucoma.attempt",     "sucoma.request_in",
                                          "sucoma.response_in", "_ws.expert.message", "_ws.col.Info"};

ToolRun Tavro(const Args& args) { return RunTool(TAVRO_CLI_PATH, args); }

// Each frame's value of `field`, in order.
std::vector<std::string> Column(const std::vector<DissectedFrame>& frames, const std::string& field) {
  std::vector<std::string> column;
  for (const auto& frame : frames) column.push_back(frame[field]);
  return column;
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

class LiveCaptureTest : public TsharkTest {};

struct Model {
  const char* name;
  const char* plc;
  const char* mw12;  // start address of MW12
  const char* mw20;
  const char* m3_4;  // of the byte that holds M3.4
};

void PrintTo(const Model& model, std::ostream* out) { *out << model.name; }

class EachModelTest : public LiveCaptureTest, public testing::WithParamInterface<Model> {};

TEST_P(EachModelTest, AReadAndAWriteThroughTheRelay) {
  const Model& model = GetParam();
  const std::string sim = std::string("--sim=") + model.name;

  const std::string reads = File("read.pcap");
  ToolRun run = Tavro({sim, "--sim-set", "MW12=0x1234", "--pcap", reads, "read", "MW12", "MB12.8"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  auto frames = Dissect(reads, kFields);
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(Column(frames, "sucoma.type"), (std::vector<std::string>{"1", "4", "1", "4"}));
  EXPECT_EQ(Column(frames, "sucoma.dir"), (std::vector<std::string>{"0", "1", "0", "1"}));
  EXPECT_EQ(Column(frames, "sucoma.plc"), std::vector<std::string>(4, model.plc));
  EXPECT_EQ(Column(frames, "sucoma.operand"), (std::vector<std::string>{"MW12", "MW12", "MB12.8", "MB12.8"}));
  EXPECT_EQ(Column(frames, "sucoma.value"), (std::vector<std::string>{"", "4660", "", "18"}));
  EXPECT_EQ(Column(frames, "sucoma.request_in"), (std::vector<std::string>{"", "1", "", "3"}));
  EXPECT_EQ(Column(frames, "sucoma.response_in"), (std::vector<std::string>{"2", "", "4", ""}));
  EXPECT_EQ(frames[0]["sucoma.start"], model.mw12);
  EXPECT_EQ(Column(frames, "sucoma.attempt"), std::vector<std::string>(4, "1"));
  EXPECT_EQ(Column(frames, "_ws.expert.message"), std::vector<std::string>(4, ""));

  // A bit is written by reading its byte first.
  const std::string writes = File("write.pcap");
  run = Tavro({sim, "--pcap", writes, "write", "MW20=5", "M3.4=1"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  frames = Dissect(writes, kFields);
  ASSERT_EQ(frames.size(), 10u);
  EXPECT_EQ(Column(frames, "sucoma.type"),
            (std::vector<std::string>{"2", "5", "3", "6", "1", "4", "2", "5", "3", "6"}));
  EXPECT_EQ(Column(frames, "sucoma.operand"), (std::vector<std::string>{"MW20", "MW20", "MW20", "MW20", "MB3.0",
                                                                        "MB3.0", "MB3.0", "MB3.0", "MB3.0", "MB3.0"}));
  EXPECT_EQ(Column(frames, "sucoma.value"), (std::vector<std::string>{"", "", "5", "", "", "0", "", "", "16", ""}));
  EXPECT_EQ(Column(frames, "sucoma.request_in"),
            (std::vector<std::string>{"", "1", "", "3", "", "5", "", "7", "", "9"}));
  EXPECT_EQ(frames[0]["sucoma.start"], model.mw20);
  EXPECT_EQ(frames[4]["sucoma.start"], model.m3_4);
  EXPECT_EQ(Column(frames, "sucoma.attempt"), std::vector<std::string>(10, "1"));
  EXPECT_EQ(Column(frames, "_ws.expert.message"), std::vector<std::string>(10, ""));
}

INSTANTIATE_TEST_SUITE_P(Models, EachModelTest,
                         testing::Values(Model{"ps32", "0x02", "0x3018", "0x3028", "0x3007"},
                                         Model{"ps306", "0x03", "0x4098", "0x40a8", "0x4086"},
                                         Model{"ps316", "0x03", "0x4098", "0x40a8", "0x4086"}),
                         [](const testing::TestParamInfo<Model>& param) { return std::string(param.param.name); });

// A reply with a bad block check, a lost reply, a reply cut short and noise
// before a reply, one after the other: each attempt fails and the driver
// repeats the request, which the capture shows with its attempt number.
TEST_F(LiveCaptureTest, LineFaultsAndTheRetries) {
  const std::string path = File("faults.pcap");
  const ToolRun run = Tavro({"--sim", "--sim-set", "MW12=0x1234", "--sim-script", "bad-lrc,no-reply,truncate:3,garbage",
                             "-o", "0.2", "--pcap", path, "read", "MW12"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "[MW12]: 4660\n");
  const auto frames = Dissect(path, kFields);
  ASSERT_EQ(frames.size(), 10u);
  EXPECT_EQ(Column(frames, "sucoma.type"),
            (std::vector<std::string>{"1", "4", "1", "1", "8", "1", "8", "4", "1", "4"}));
  EXPECT_EQ(Column(frames, "sucoma.flags.no_telegram"),
            (std::vector<std::string>{"0", "0", "0", "0", "1", "0", "1", "0", "0", "0"}));
  EXPECT_EQ(Column(frames, "sucoma.attempt"),
            (std::vector<std::string>{"1", "1", "2", "3", "", "4", "", "4", "5", "5"}));
  EXPECT_EQ(Column(frames, "sucoma.request_in"), (std::vector<std::string>{"", "1", "", "", "", "", "", "6", "", "9"}));
  EXPECT_EQ(Column(frames, "sucoma.response_in"),
            (std::vector<std::string>{"2", "", "", "", "", "8", "", "", "10", ""}));
  EXPECT_EQ(frames[1]["sucoma.lrc.status"], "0");
  EXPECT_EQ(frames[1]["_ws.expert.message"], "Bad block check: 0xcd, computed 0x32");
  EXPECT_EQ(frames[2]["_ws.expert.message"], "Repeated request: attempt 2,No reply to this telegram");
  EXPECT_EQ(frames[4]["sucoma.noise"], "0c 02 14");
  EXPECT_EQ(frames[4]["_ws.col.Info"], "Noise, 3 bytes: a reply cut short (7 expected)");
  EXPECT_EQ(frames[4]["_ws.expert.message"], "Reply cut short: 3 of 7 bytes");
  EXPECT_EQ(frames[6]["sucoma.noise"], "ff ee dd");  // ahead of the reply
  EXPECT_EQ(frames[6]["_ws.col.Info"], "Noise, 3 bytes");
  EXPECT_EQ(frames[7]["sucoma.lrc.status"], "1");
  EXPECT_EQ(frames[9]["sucoma.value"], "4660");
}

// Bytes after a one-byte reply are awaited by nothing: noise, not one refusal
// a byte. A late reply ahead of the awaited one is a telegram of its own, and
// the awaited reply follows it whole.
TEST_F(LiveCaptureTest, BytesAfterAOneByteReplyAndALateReply) {
  std::string path = File("garbage.pcap");
  ToolRun run = Tavro({"--sim", "--sim-script", "garbage,ok", "--pcap", path, "write", "MW0=1"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  auto frames = Dissect(path, kFields);
  ASSERT_EQ(frames.size(), 7u);
  EXPECT_EQ(Column(frames, "sucoma.type"), (std::vector<std::string>{"2", "7", "8", "2", "5", "3", "6"}));
  EXPECT_EQ(frames[1]["_ws.col.Info"], "Refusal of write request MW0, code 0xff");
  EXPECT_EQ(frames[2]["sucoma.noise"], "ee dd 06");
  EXPECT_EQ(frames[2]["_ws.col.Info"], "Noise, 3 bytes");

  // MW0's last attempt is answered only when the next request comes in.
  path = File("late.pcap");
  run = Tavro({"--sim", "--sim-script", "no-reply,no-reply,no-reply,no-reply,no-reply,late,ok", "-o", "200ms", "--pcap",
               path, "read", "MW0", "MB0.0:3"});
  EXPECT_EQ(run.exit_code, 4) << run.err;
  frames = Dissect(path, kFields);
  ASSERT_EQ(frames.size(), 11u);
  EXPECT_EQ(Column(frames, "sucoma.type"),
            (std::vector<std::string>{"1", "1", "1", "1", "1", "1", "1", "4", "4", "1", "4"}));
  EXPECT_EQ(Column(frames, "sucoma.flags.no_telegram"), std::vector<std::string>(11, "0"));
  EXPECT_EQ(frames[7]["_ws.col.Info"], "Response");
  EXPECT_EQ(frames[7]["_ws.expert.message"], "Reply with no telegram waiting for it");
  EXPECT_EQ(frames[7]["sucoma.lrc.status"], "1");
  EXPECT_EQ(frames[8]["_ws.col.Info"], "Response MB0.0 (3 bytes)");
  EXPECT_EQ(frames[8]["sucoma.request_in"], "7");
  EXPECT_EQ(frames[8]["sucoma.lrc.status"], "1");
  // The driver read the late bytes first and asked again.
  EXPECT_EQ(frames[9]["sucoma.attempt"], "2");
  EXPECT_EQ(frames[10]["sucoma.request_in"], "10");
}

// Refused permission and refused data each repeat the write from its request.
TEST_F(LiveCaptureTest, RefusalsAndTheRetries) {
  const std::string path = File("refusals.pcap");
  const ToolRun run = Tavro({"--sim=ps306", "--sim-script", "nack,ok,nack-confirm", "--pcap", path, "write", "MW20=5"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const auto frames = Dissect(path, kFields);
  ASSERT_EQ(frames.size(), 10u);
  EXPECT_EQ(Column(frames, "sucoma.type"),
            (std::vector<std::string>{"2", "7", "2", "5", "3", "7", "2", "5", "3", "6"}));
  EXPECT_EQ(Column(frames, "sucoma.attempt"),
            (std::vector<std::string>{"1", "1", "2", "2", "2", "2", "3", "3", "3", "3"}));
  EXPECT_EQ(frames[1]["_ws.col.Info"], "Refusal of write request MW20, code 0x15");
  EXPECT_EQ(frames[5]["_ws.col.Info"], "Refusal of data MW20, code 0x15, attempt 2");
}

// With --pcap - the capture has standard output to itself; the values go to
// standard error, and tshark reads the capture from a pipe.
TEST_F(LiveCaptureTest, CaptureOnStandardOutput) {
  const ToolRun run = Tavro({"--sim", "--sim-set", "MW12=0x1234", "--pcap", "-", "read", "MW12"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.err.find("[MW12]: 4660\n"), std::string::npos) << run.err;
  const std::string path = File("stdout.pcap");
  WriteFile(path, run.out);
  const auto frames = Dissect(path, kFields);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1]["sucoma.value"], "4660");
  EXPECT_EQ(frames[1]["sucoma.request_in"], "1");
}

// The live view: the capture piped into a capture session (dumpcap reading a
// pipe), as `tavro ... --pcap - | wireshark -k -i -` runs it.
TEST_F(LiveCaptureTest, LiveViewThroughAPipe) {
  const std::string producer = std::string("'") + TAVRO_CLI_PATH +
                               "' --sim --sim-set MW12=0x1234 --sim-script no-reply -o 0.2 --pcap - poll -c 2 -l 50 "
                               "MW12 2>/dev/null";
  const auto frames = DissectPipe(producer, kFields);
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_EQ(Column(frames, "sucoma.type"), (std::vector<std::string>{"1", "1", "4", "1", "4"}));
  EXPECT_EQ(Column(frames, "sucoma.attempt"), (std::vector<std::string>{"1", "2", "2", "1", "1"}));
  EXPECT_EQ(Column(frames, "sucoma.request_in"), (std::vector<std::string>{"", "", "2", "", "4"}));
  EXPECT_EQ(frames[2]["sucoma.value"], "4660");
}

// tavro on a port (a tavro-sim process) relays it as it would a real device;
// both ends capture the same telegrams.
TEST_F(LiveCaptureTest, BothEndsOfAPortCaptureTheSameTelegrams) {
  const std::string link = File("plc0");
  const std::string sim_capture = File("sim.pcap");
  BackgroundTool sim(TAVRO_SIM_PATH, {"--model", "ps306", "--link", link, "--set", "MW12=0x1234", "--faults",
                                      "garbage=0.5", "--seed", "3", "--pcap", sim_capture});
  ASSERT_FALSE(sim.WaitForLine("/dev/", std::chrono::seconds(10)).empty()) << "tavro-sim printed no port";
  const std::string tool_capture = File("tavro.pcap");
  const ToolRun run = Tavro({"-p", link, "-m", "ps306", "--pcap", tool_capture, "poll", "-c", "3", "-l", "10", "MW12"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  sim.Signal(SIGINT);
  const ToolRun stopped = sim.Finish();
  ASSERT_EQ(stopped.exit_code, 0) << stopped.err;

  const auto at_tool = Dissect(tool_capture, kFields);
  const auto at_sim = Dissect(sim_capture, kFields);
  ASSERT_GE(at_tool.size(), 6u);
  for (const char* field : {"sucoma.type", "sucoma.dir", "sucoma.data", "sucoma.noise", "sucoma.attempt"}) {
    EXPECT_EQ(Column(at_tool, field), Column(at_sim, field)) << field;
  }
  // The seeded faults put noise before some replies, and the driver repeated those reads.
  const auto types = Column(at_tool, "sucoma.type");
  EXPECT_NE(std::find(types.begin(), types.end(), "8"), types.end());
  const auto attempts = Column(at_tool, "sucoma.attempt");
  EXPECT_NE(std::find(attempts.begin(), attempts.end(), "2"), attempts.end());
}

// tavro-sim --pcap -: the capture on standard output, the port on standard error.
TEST_F(LiveCaptureTest, SimulatorCaptureOnStandardOutput) {
  const std::string link = File("plc0");
  BackgroundTool sim(TAVRO_SIM_PATH, {"--model", "ps32", "--link", link, "--set", "MW12=7", "--pcap", "-"});
  for (int i = 0; i < 200 && !std::filesystem::exists(link); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const ToolRun run = Tavro({"-p", link, "-m", "ps32", "read", "MW12"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "[MW12]: 7\n");
  sim.Signal(SIGINT);
  const ToolRun stopped = sim.Finish();
  ASSERT_EQ(stopped.exit_code, 0) << stopped.err;
  EXPECT_EQ(stopped.err.rfind("/dev/", 0), 0u) << stopped.err;
  const std::string path = File("sim.pcap");
  WriteFile(path, stopped.out);
  const auto frames = Dissect(path, kFields);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(Column(frames, "sucoma.type"), (std::vector<std::string>{"1", "4"}));
  EXPECT_EQ(frames[1]["sucoma.value"], "7");
}

// A capture that cannot be made stops the tool before anything goes on the line.
TEST(CaptureOptionTest, AnUnwritableCaptureIsRefusedFirst) {
  const ToolRun tool = RunTool(TAVRO_CLI_PATH, {"--sim", "--pcap", "/nonexistent-folder/line.pcap", "read", "MW12"});
  EXPECT_EQ(tool.exit_code, 1);
  EXPECT_EQ(tool.out, "");
  EXPECT_EQ(tool.err, "tavro: --pcap: cannot create /nonexistent-folder/line.pcap: No such file or directory\n");

  const ToolRun sim = RunTool(TAVRO_SIM_PATH, {"--model", "ps32", "--pcap", "/nonexistent-folder/line.pcap"});
  EXPECT_EQ(sim.exit_code, 1);
  EXPECT_EQ(sim.out, "");
  EXPECT_EQ(sim.err, "tavro-sim: --pcap: cannot create /nonexistent-folder/line.pcap: No such file or directory\n");
}

}  // namespace
}  // namespace tavro::test
