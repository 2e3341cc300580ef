// tavro as a user runs it, against the simulated PLC in its own process
// (--sim): every operand form on both models, writes and their read-back, the
// output forms, refusals, line failures and retries, and polling.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "testsupport/tool_run.h"

namespace tavro::test {
namespace {

using Args = std::vector<std::string>;

ToolRun Tavro(Args args, const std::string& folder = "") {
  return RunTool(TAVRO_CLI_PATH, args, std::chrono::seconds(60), folder);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Same memory on both models, set through operand names; the values read
// back by operand name must agree whatever the model keeps where.
const Args kMemory = {"--sim-set", "MW12=0x1234", "--sim-set", "IW0=0x00A5",
                      "--sim-set", "QW1=7",       "--sim-set", "MW13=0xBEEF"};

class EveryFormTest : public testing::TestWithParam<const char*> {};

TEST_P(EveryFormTest, ReadsEachOperandFormByName) {
  Args args = {std::string("--sim=") + GetParam()};
  args.insert(args.end(), kMemory.begin(), kMemory.end());
  for (const char* arg : {"-x", "read", "MW12", "MB12.8", "MB12.0", "M12.4", "M12.3", "M12.12", "M12.11", "IW0",
                          "IB0.0", "I0.5", "I0.6", "QW1", "MW12:2", "MB12.0:2"}) {
    args.push_back(arg);
  }
  const ToolRun run = Tavro(args);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::vector<std::string> expected = {"[MW12]: 0x1234",
                                             "[MB12.8]: 0x12",
                                             "[MB12.0]: 0x34",
                                             "[M12.4]: 1",
                                             "[M12.3]: 0",
                                             "[M12.12]: 1",
                                             "[M12.11]: 0",
                                             "[IW0]: 0x00A5",
                                             "[IB0.0]: 0xA5",
                                             "[I0.5]: 1",
                                             "[I0.6]: 0",
                                             "[QW1]: 0x0007",
                                             "[MW12:2]   +0: 0x1234 0xBEEF"};
  std::vector<std::string> lines = Lines(run.out);
  ASSERT_EQ(lines.size(), expected.size() + 1) << run.out;
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(lines[i], expected[i]);
  // Two bytes upward from the low byte of word 12: which byte comes next is
  // the model's business; the first is the low byte on both.
  EXPECT_EQ(lines.back().rfind("[MB12.0:2]   +0: 0x34 ", 0), 0u) << lines.back();
}

INSTANTIATE_TEST_SUITE_P(Models, EveryFormTest, testing::Values("ps32", "ps306", "ps316"));

// The trace shows where the models differ: the addresses of the request and
// the byte order of the word in the response.
TEST(TraceTest, ShowsEachModelsAddressesAndByteOrder) {
  struct Case {
    const char* model;
    std::string byte_request, word_request, word_data;
  };
  const Case cases[] = {
      {"ps32", "0C 02 82 30 19 30 19", "0C 02 82 30 18 30 19", " 02 12 34 "},
      {"ps306", "0C 03 82 40 98 40 98", "0C 03 82 40 98 40 99", " 02 34 12 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    const ToolRun run =
        Tavro({std::string("--sim=") + c.model, "--sim-set", "MW12=0x1234", "--trace", "-x", "read", "MB12.0", "MW12"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "[MB12.0]: 0x34\n[MW12]: 0x1234\n");
    const auto lines = Lines(run.err);
    ASSERT_EQ(lines.size(), 4u) << run.err;
    EXPECT_TRUE(Contains(lines[0], ">> PLC  attempt 1  read request  check OK   " + c.byte_request)) << lines[0];
    EXPECT_TRUE(Contains(lines[1], "<< PLC  attempt 1  response      check OK ")) << lines[1];
    EXPECT_TRUE(Contains(lines[2], ">> PLC  attempt 1  read request  check OK   " + c.word_request)) << lines[2];
    EXPECT_TRUE(Contains(lines[3] + " ", c.word_data)) << lines[3];
  }
}

class ImageTest : public testing::Test {
 protected:
  Args Sim(const char* model = "ps32") { return {std::string("--sim=") + model, "--sim-image", image_}; }
  ToolRun Run(Args extra, const char* model = "ps32") {
    Args args = Sim(model);
    args.insert(args.end(), extra.begin(), extra.end());
    return Tavro(args);
  }
  TempFolder folder_;
  std::string image_ = folder_.path() + "/plc.img";
};

TEST_F(ImageTest, WritesAreReadBackOnBothModels) {
  for (const char* model : {"ps32", "ps306"}) {
    SCOPED_TRACE(model);
    std::remove(image_.c_str());
    ToolRun run = Run({"write", "MW20=4660", "MW21=-2", "MB22.8=200", "MB22.0=-5", "MW30:4=10,20,30,40",
                       "MB40.0:3=0x7F,0x80,0xFF", "M24.3=1"},
                      model);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out,
              "[MW20]: 4660 (written)\n[MW21]: -2 (written)\n[MB22.8]: 200 (written)\n[MB22.0]: -5 (written)\n"
              "[MW30:4]   +0:     10     20     30     40 (written)\n"
              "[MB40.0:3]   +0:  127  128  255 (written)\n[M24.3]: 1 (written)\n");
    run = Run({"read", "MW20", "MW21", "MB22.8", "MB22.0", "MW30:4", "MB40.0:3", "M24.3", "MB24.0"}, model);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out,
              "[MW20]: 4660\n[MW21]: 65534\n[MB22.8]: 200\n[MB22.0]: 251\n"
              "[MW30:4]   +0:     10     20     30     40\n"
              "[MB40.0:3]   +0:  127  128  255\n[M24.3]: 1\n[MB24.0]: 8\n");
    run = Run({"--signed", "read", "MW21", "MB22.0", "MB40.0:3", "MW20"}, model);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "[MW21]: -2\n[MB22.0]: -5\n[MB40.0:3]   +0:  127 -128   -1\n[MW20]: 4660\n");
  }
}

TEST_F(ImageTest, BitWriteChangesOnlyItsBit) {
  ASSERT_EQ(Run({"write", "MB24.0=0x41", "MB24.8=0xFF"}).exit_code, 0);
  ToolRun run = Run({"--trace", "write", "M24.3=1", "M24.0=0", "M24.15=0"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // Each bit is a read of its byte, then the write request and the data.
  const auto trace = Lines(run.err);
  ASSERT_EQ(trace.size(), 18u) << run.err;
  EXPECT_TRUE(Contains(trace[0], "read request")) << trace[0];
  EXPECT_TRUE(Contains(trace[2], "write request")) << trace[2];
  EXPECT_TRUE(Contains(trace[4], "data          check OK   0C 02 14 01 49 ")) << trace[4];
  EXPECT_TRUE(Contains(trace[5], "ack")) << trace[5];
  run = Run({"-x", "read", "MB24.0", "MB24.8"});
  EXPECT_EQ(run.out, "[MB24.0]: 0x48\n[MB24.8]: 0x7F\n");
}

TEST_F(ImageTest, BlockOf32BytesComesBackInRows) {
  Args write = {"write", "MB40.0:32="};
  for (int i = 0; i < 32; ++i) write.back() += (i == 0 ? "" : ",") + std::to_string(i + 1);
  ASSERT_EQ(Run(write).exit_code, 0);
  const ToolRun run = Run({"read", "MB40.0:32"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out,
            "[MB40.0:32]   +0:    1    2    3    4    5    6    7    8    9   10   11   12   13   14   15   16\n"
            "[MB40.0:32]  +16:   17   18   19   20   21   22   23   24   25   26   27   28   29   30   31   32\n");
}

// A write checks every operand with the driver before it sends anything.
TEST_F(ImageTest, RefusedOperandStopsTheWholeWrite) {
  ASSERT_EQ(Run({"write", "MW20=1"}, "ps306").exit_code, 0);
  ToolRun run = Run({"--trace", "write", "MW20=2", "MW9999=3", "M3.4:2=1,0"}, "ps306");
  EXPECT_EQ(run.exit_code, 3);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            "tavro: MW9999: refused by the driver: Parse() M address out of range, 'MW9999'\n"
            "tavro: M3.4:2: refused by the driver: BlockParse() digital gates not allowed as block\n")
      << "nothing may reach the line";
  run = Run({"read", "MW20"}, "ps306");
  EXPECT_EQ(run.out, "[MW20]: 1\n");
}

struct Refusal {
  Args args;
  std::string message;
};

class RefusalTest : public testing::TestWithParam<Refusal> {};

TEST_P(RefusalTest, ExitsThreeWithTheDriversReason) {
  Args args = {"--sim=ps306", "read"};
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  const ToolRun run = Tavro(args);
  EXPECT_EQ(run.exit_code, 3) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "tavro: " + GetParam().message + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Operands, RefusalTest,
    testing::Values(
        Refusal{{"mw2173"}, "MW2173: refused by the driver: Parse() M address out of range, 'MW2173'"},
        Refusal{{"MB12"}, "MB12: refused by the driver: Parse() illegal byte address, 'MB12'"},
        Refusal{{"M12.16"}, "M12.16: refused by the driver: Parse() bit number out of range, 'M12.16'"},
        Refusal{{"MB0.0:65"}, "MB0.0:65: refused by the driver: BlockParse() block size should be <= 64 bytes"},
        Refusal{{"MW0:33"}, "MW0:33: refused by the driver: BlockParse() block size should be <= 64 bytes"},
        Refusal{{"M3.4:2"}, "M3.4:2: refused by the driver: BlockParse() digital gates not allowed as block"},
        Refusal{{"IW60:8"},
                "IW60:8: refused: a block of 8 words runs past IW63, the last input word of a PS306/PS316 (4 fit "
                "from IW60); nothing sent"},
        Refusal{{"QW60:8"},
                "QW60:8: refused: a block of 8 words runs past QW63, the last output word of a PS306/PS316 (4 fit "
                "from QW60); nothing sent"},
        Refusal{{"MW2170:8"},
                "MW2170:8: refused: a block of 8 words runs past MW2172, the last marker word of a PS306/PS316 (3 "
                "fit from MW2170); nothing sent"}));

// A block never carries the bytes of the next area under the asked one's
// name: the refused write leaves the markers behind the outputs as they were.
TEST_F(ImageTest, BlockPastTheEndOfItsAreaIsNeitherReadNorWritten) {
  ASSERT_EQ(Run({"write", "MW125=0x1111", "MW0=0xBEEF"}, "ps306").exit_code, 0);
  ToolRun run = Run({"--trace", "write", "QW63:3=0xAAAA,0xBBBB,0xCCCC"}, "ps306");
  EXPECT_EQ(run.exit_code, 3);
  EXPECT_EQ(run.err,
            "tavro: QW63:3: refused: a block of 3 words runs past QW63, the last output word of a PS306/PS316 (1 fit "
            "from QW63); nothing sent\n");
  run = Run({"-x", "read", "MW125", "MW126", "QW60:4", "IW60:4"}, "ps306");
  EXPECT_EQ(run.out,
            "[MW125]: 0x1111\n[MW126]: 0x0000\n[QW60:4]   +0: 0x0000 0x0000 0x0000 0x0000\n"
            "[IW60:4]   +0: 0x0000 0x0000 0x0000 0x0000\n");
  run = Run({"--json", "read", "IW62:4"}, "ps32");
  EXPECT_EQ(run.exit_code, 3);
  EXPECT_EQ(nlohmann::json::parse(run.out)[0]["error"],
            "refused: a block of 4 words runs past IW63, the last input word of a PS32 (2 fit from IW62); nothing "
            "sent");
}

TEST(LineTest, RetriesShowInTheLogAndTheReadSucceeds) {
  const ToolRun run = Tavro({"--sim", "--sim-set", "MW12=77", "--sim-script", "bad-lrc,bad-lrc,no-reply", "-o", "0.1",
                             "-vv", "read", "MW12"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "[MW12]: 77\n");
  std::vector<std::string> retries;
  for (const auto& line : Lines(run.err)) {
    const auto at = line.find("[8] TAVRO> ");
    if (at != std::string::npos && (Contains(line, "retry") || Contains(line, "LRC")))
      retries.push_back(line.substr(at));
  }
  EXPECT_EQ(retries, (std::vector<std::string>{
                         "[8] TAVRO> Receive() LRC error", "[8] TAVRO> DoRead() error receiving data, retry 1 'MW12'",
                         "[8] TAVRO> Receive() LRC error", "[8] TAVRO> DoRead() error receiving data, retry 2 'MW12'",
                         "[8] TAVRO> DoRead() error receiving data, retry 3 'MW12'"}))
      << run.err;
}

TEST(LineTest, SilentPlcIsALineFailure) {
  const ToolRun run = Tavro({"--sim", "--sim-script", "no-reply,no-reply,no-reply,no-reply,no-reply,no-reply", "-o",
                             "50ms", "read", "MW12", "MW13"});
  EXPECT_EQ(run.exit_code, 4);
  EXPECT_EQ(run.out, "[MW13]: 0\n");
  EXPECT_EQ(run.err, "tavro: MW12: no reply after 6 attempts of 0.05 s (check port, line settings and PLC model -m)\n");
}

// A program that reads the port without locking it (cat, a terminal) takes
// the PLC's replies: the no-reply message names it.
TEST(LineTest, NoReplyNamesAnotherProcessWithThePortOpen) {
  // Close-on-exec: the reader started below must not hold the PLC's side too.
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(fcntl(master, F_SETFD, FD_CLOEXEC), 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string port = ptsname(master);
  // This process holds the other end, as a simulator would: it is the PLC's
  // side, never named. The reader is a process of its own.
  const int slave = open(port.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(slave, 0);
  const Args read = {"-p", port, "-m", "ps32", "-o", "20ms", "read", "MW1"};
  {
    BackgroundTool reader("/bin/cat", {port});
    // Until cat has the port open.
    bool holds = false;
    for (int i = 0; i < 500 && !holds; ++i) {
      for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(reader.pid()) + "/fd")) {
        std::error_code error;
        if (std::filesystem::read_symlink(fd.path(), error).string() == port) holds = true;
      }
      if (!holds) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(holds);
    const ToolRun run = Tavro(read);
    EXPECT_EQ(run.exit_code, 4);
    EXPECT_EQ(run.err,
              "tavro: MW1: no reply after 6 attempts of 0.02 s: another process has the port open and may be taking "
              "the replies, pid " +
                  std::to_string(reader.pid()) + " (cat) (close that program or use another port)\n");
  }
  close(slave);
  const ToolRun run = Tavro(read);
  EXPECT_EQ(run.exit_code, 4);
  EXPECT_EQ(run.err, "tavro: MW1: no reply after 6 attempts of 0.02 s (check port, line settings and PLC model -m)\n");
  close(master);
}

TEST(LineTest, LevelsOfTheDriversLog) {
  ToolRun run = Tavro({"--sim", "read", "MW12"});
  EXPECT_EQ(run.err, "");
  run = Tavro({"--sim", "-v", "read", "MW12"});
  EXPECT_TRUE(Contains(run.err, "[32] TAVRO> KOV 1 is PS32 plc\n")) << run.err;
  EXPECT_FALSE(Contains(run.err, "[8]")) << run.err;
  run = Tavro({"--sim=ps316", "-n", "7", "-vv", "read", "MW12"});
  EXPECT_TRUE(Contains(run.err, "[32] TAVRO> KOV 7 is PS306 or PS316 plc\n")) << run.err;
  EXPECT_TRUE(Contains(run.err, "[8] TAVRO> ColdStart() exited, 0\n")) << run.err;
  EXPECT_TRUE(Contains(run.err, "[8] TAVRO> EndKov() exited, 0\n")) << run.err;
  // A poll plans with the line's own instance: the log names the instance
  // asked for, and no other.
  run = Tavro({"--sim=ps306", "-v", "poll", "-1", "MW12", "MW13"});
  EXPECT_TRUE(Contains(run.err, "[32] TAVRO> KOV 1 is PS306 or PS316 plc\n")) << run.err;
  EXPECT_FALSE(Contains(run.err, "KOV 2")) << run.err;
}

TEST(OutputTest, JsonIsOneDocumentWithEveryOutcome) {
  const ToolRun run = Tavro({"--sim", "--sim-set", "MW12=0x1234", "--sim-script",
                             "ok,ok,no-reply,no-reply,no-reply,no-reply,no-reply,no-reply", "-o", "50ms", "--json",
                             "read", "MW12", "MB12.0:2", "M3.4"});
  EXPECT_EQ(run.exit_code, 4) << run.err;
  const auto document = nlohmann::json::parse(run.out);
  ASSERT_TRUE(document.is_array());
  ASSERT_EQ(document.size(), 3u);
  EXPECT_EQ(document[0], nlohmann::json::parse(R"({"operand":"MW12","value":4660,"ok":true,"error":null})"));
  EXPECT_EQ(document[1]["operand"], "MB12.0:2");
  EXPECT_EQ(document[1]["values"].size(), 2u);
  EXPECT_EQ(document[1]["values"][0], 0x34);
  EXPECT_EQ(document[2]["operand"], "M3.4");
  EXPECT_EQ(document[2], nlohmann::json::parse(R"j({"operand":"M3.4","value":null,"ok":false,
      "error":"no reply after 6 attempts of 0.05 s (check port, line settings and PLC model -m)"})j"));
}

TEST(OutputTest, JsonOfRefusedOperands) {
  const ToolRun run = Tavro({"--sim=ps306", "--json", "read", "MW1", "MW9999", "MB0.0:65"});
  EXPECT_EQ(run.exit_code, 3);
  const auto document = nlohmann::json::parse(run.out);
  ASSERT_EQ(document.size(), 2u);
  EXPECT_EQ(document[0], nlohmann::json::parse(R"({"operand":"MW9999","value":null,"ok":false,
      "error":"refused by the driver: Parse() M address out of range, 'MW9999'"})"));
  EXPECT_EQ(document[1]["values"], nullptr);
}

// Whatever ends the command, stdout holds one JSON document, and each element
// has its value key.
TEST(OutputTest, JsonOnEveryExit) {
  struct Case {
    Args args;
    int exit_code;
    std::string error;
  };
  const Case cases[] = {
      {{"--sim", "--json", "read", "MW1", "MW12.3"}, 2, "'MW12.3': '.' at position 5"},
      {{"--sim", "--sim-set", "MW1=7", "--sim-script", "ok,bad-lrc,bad-lrc,bad-lrc,bad-lrc,bad-lrc,bad-lrc", "--json",
        "read", "MW1", "MW2"},
       4,
       ""},
      {{"--sim", "--json", "--sim-faults", "sometimes=0.1", "read", "MW1"}, 2, "--sim-faults"},
  };
  for (const Case& c : cases) {
    const ToolRun run = Tavro(c.args);
    SCOPED_TRACE(run.out + run.err);
    EXPECT_EQ(run.exit_code, c.exit_code);
    const auto document = nlohmann::json::parse(run.out);
    ASSERT_TRUE(document.is_array());
    ASSERT_FALSE(document.empty());
    for (const auto& element : document) {
      EXPECT_TRUE(element.contains("value") || element.contains("values")) << element;
      EXPECT_TRUE(element.contains("ok")) << element;
      EXPECT_TRUE(element.contains("error")) << element;
    }
    const auto& last = document.back();
    EXPECT_EQ(last["ok"], false);
    if (!c.error.empty()) {
      EXPECT_EQ(last["exit_code"], c.exit_code);
      EXPECT_NE(last["error"].get<std::string>().find(c.error), std::string::npos);
    }
  }
  const ToolRun run = Tavro({"--sim", "--sim-set", "MW1=7", "--sim-script",
                             "ok,bad-lrc,bad-lrc,bad-lrc,bad-lrc,bad-lrc,bad-lrc", "--json", "read", "MW1", "MW2"});
  const auto document = nlohmann::json::parse(run.out);
  ASSERT_EQ(document.size(), 2u) << run.out;
  EXPECT_EQ(document[0]["value"], 7);
  EXPECT_EQ(document[1]["value"], nullptr);
}

// Time stamps carry their offset from UTC, so the instant is clear wherever
// the output is read; a poll's text lines show the local clock time alone.
TEST(OutputTest, TimeStampsNameTheirOffset) {
  const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d)");
  for (const char* zone : {"UTC0", "CET-1", "NST+3:30"}) {
    SCOPED_TRACE(zone);
    setenv("TZ", zone, 1);
    ToolRun run = Tavro({"--sim", "--json", "poll", "-1", "MW1"});
    const std::string time = nlohmann::json::parse(run.out)[0]["time"];
    EXPECT_TRUE(std::regex_match(time, stamp)) << time;
    const std::string offset = std::string(zone) == "UTC0"    ? "+00:00"
                               : std::string(zone) == "CET-1" ? "+01:00"
                                                              : "-03:30";
    EXPECT_TRUE(time.ends_with(offset)) << time;
    run = Tavro({"--sim", "--csv", "read", "MW1"});
    EXPECT_TRUE(std::regex_match(Lines(run.out).at(1).substr(0, 29), stamp)) << run.out;
    run = Tavro({"--sim", "poll", "-1", "MW1"});
    EXPECT_TRUE(std::regex_match(Lines(run.out).at(0), std::regex(R"(\d\d:\d\d:\d\d\.\d{3} \[MW1\]: 0)"))) << run.out;
  }
  unsetenv("TZ");
}

TEST(OutputTest, CsvRowPerValue) {
  const ToolRun run = Tavro({"--sim", "--sim-set", "MW12=0x1234", "--csv", "-x", "read", "MW12", "MB12.0:2"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const auto lines = Lines(run.out);
  ASSERT_EQ(lines.size(), 4u) << run.out;
  EXPECT_EQ(lines[0], "time,operand,offset,value,ok,error");
  EXPECT_TRUE(Contains(lines[1], ",MW12,0,0x1234,true,")) << lines[1];
  EXPECT_TRUE(Contains(lines[2], ",MB12.0:2,0,0x34,true,")) << lines[2];
  EXPECT_TRUE(Contains(lines[3], ",MB12.0:2,1,")) << lines[3];
}

TEST(OutputTest, QuietLeavesValuesOnly) {
  ToolRun run = Tavro({"--sim", "-q", "write", "MW1=3"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "");
  run = Tavro({"--sim", "--sim-set", "MW12=0x1234", "-q", "read", "MW12", "MW12:2", "M12.4"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "4660\n4660\n0\n1\n");
  run = Tavro({"--sim", "--sim-set", "MW12=0x1234", "-q", "-x", "read", "MW12"});
  EXPECT_EQ(run.out, "0x1234\n");
  run = Tavro({"--sim", "-q", "--json", "write", "MW1=3"});
  EXPECT_EQ(nlohmann::json::parse(run.out)[0]["value"], 3);
  run = Tavro({"--sim", "--sim-set", "MW1=3", "-q", "poll", "-l", "10", "-c", "2", "MW1"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "3\n3\n");
  EXPECT_FALSE(Contains(run.out + run.err, "---")) << "no statistics";
}

// A script reads the n-th line as the n-th operand's value: a failed read
// leaves its lines empty, in read and in poll, and the reason goes to stderr.
TEST(OutputTest, QuietKeepsALinePerValueWhenAReadFails) {
  // A time-out that a loaded machine's answer never outlasts: only the
  // scripted silences fail.
  const Args no_reply = {"--sim-script", "ok,no-reply,no-reply,no-reply,no-reply,no-reply,no-reply", "-o", "200ms"};
  const Args memory = {"--sim", "--sim-set", "MW1=11", "--sim-set", "MW3=33"};
  struct Case {
    Args command;
    std::string out;
  };
  const Case cases[] = {
      {{"-q", "read", "MW1", "MW2", "MW3"}, "11\n\n33\n"},
      {{"-q", "read", "MW1", "MW2:3", "MW3"}, "11\n\n\n\n33\n"},
      {{"-q", "--type", "int32", "read", "MW1", "MW2", "MW3"}, "11\n\n33\n"},
      {{"-q", "poll", "-1", "--no-plan", "MW1", "MW2", "MW3"}, "11\n\n33\n"},
  };
  for (const Case& c : cases) {
    Args args = memory;
    args.insert(args.end(), no_reply.begin(), no_reply.end());
    args.insert(args.end(), c.command.begin(), c.command.end());
    SCOPED_TRACE(c.command[1]);
    const ToolRun run = Tavro(args);
    EXPECT_EQ(run.exit_code, 4) << run.err;
    EXPECT_EQ(run.out, c.out);
    EXPECT_TRUE(Contains(run.err, "tavro: MW2")) << run.err;
  }
  const ToolRun run = Tavro({"--help"});
  EXPECT_TRUE(Contains(run.out, "a value that could not be read leaves its line empty")) << run.out;
}

// A float whose bits hold no number is shown as such in every form, never
// as a number or as the null of a failed read.
TEST(OutputTest, FloatsThatAreNoNumber) {
  struct Case {
    const char* high_word;
    const char* text;
  };
  for (const Case& c : {Case{"0x7FC0", "NaN"}, Case{"0x7F80", "Infinity"}, Case{"0xFF80", "-Infinity"}}) {
    SCOPED_TRACE(c.text);
    const Args sim = {"--sim", "--sim-set", std::string("MW41=") + c.high_word, "--type", "float"};
    auto run_with = [&](Args more) {
      Args args = sim;
      args.insert(args.end(), more.begin(), more.end());
      return Tavro(args);
    };
    ToolRun run = run_with({"--json", "read", "MW40"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(nlohmann::json::parse(run.out)[0],
              nlohmann::json::parse(std::string(R"({"operand":"MW40","type":"float","value":")") + c.text +
                                    R"(","ok":true,"error":null})"))
        << run.out;
    run = run_with({"--csv", "read", "MW40"});
    EXPECT_TRUE(Lines(run.out).at(1).ends_with(std::string(",MW40,0,") + c.text + ",true,")) << run.out;
    run = run_with({"read", "MW40"});
    EXPECT_EQ(run.out, std::string("[MW40 float]: ") + c.text + "\n");
    run = run_with({"-q", "poll", "-1", "MW40"});
    EXPECT_EQ(run.out, std::string(c.text) + "\n");
    run = run_with({"--json", "poll", "-1", "MW40"});
    EXPECT_EQ(nlohmann::json::parse(run.out)[0]["value"], c.text) << run.out;
  }
}

TEST(PollTest, CountedRoundsEndWithStatistics) {
  const ToolRun run = Tavro(
      {"--sim", "--sim-set", "MW12=5", "--sim-script", "bad-lrc", "poll", "-l", "20ms", "-c", "3", "MW12", "M12.0"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const auto lines = Lines(run.out);
  ASSERT_EQ(lines.size(), 7u) << run.out;
  for (int i = 0; i < 6; i += 2) {
    EXPECT_TRUE(Contains(lines[static_cast<size_t>(i)], " [MW12]: 5")) << lines[static_cast<size_t>(i)];
    EXPECT_TRUE(Contains(lines[static_cast<size_t>(i) + 1], " [M12.0]: 1")) << lines[static_cast<size_t>(i) + 1];
  }
  // MW12 and M12.0 share their bytes: one block read a round.
  EXPECT_TRUE(Contains(lines[6], "--- 3 rounds, 6 reads, 3 telegrams, 0 errors, 1 failed attempts, 0.0% loss, "))
      << lines[6];
  EXPECT_TRUE(lines[6].ends_with(" ms mean round")) << lines[6];
}

// Point by point, every operand is a read of its own; the values are the same.
TEST(PollTest, NoPlanReadsEachOperandOnItsOwn) {
  const ToolRun run =
      Tavro({"--sim", "--sim-set", "MW12=5", "poll", "--no-plan", "-l", "10ms", "-c", "2", "MW12", "M12.0", "MW13"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const auto lines = Lines(run.out);
  ASSERT_EQ(lines.size(), 7u) << run.out;
  EXPECT_TRUE(Contains(lines[0], " [MW12]: 5")) << lines[0];
  EXPECT_TRUE(Contains(lines[1], " [M12.0]: 1")) << lines[1];
  EXPECT_TRUE(Contains(lines[6], "--- 2 rounds, 6 reads, 6 telegrams, 0 errors, 0 failed attempts, 0.0% loss, "))
      << lines[6];
}

// A planned block that fails marks each operand it serves as failed, with
// the driver's line, and the round goes on with the others.
TEST(PollTest, FailedBlockFailsTheOperandsItServes) {
  // The inputs are read first, then the markers' block.
  const ToolRun run = Tavro({"--sim", "--sim-script", "ok,no-reply,no-reply,no-reply,no-reply,no-reply,no-reply", "-o",
                             "20ms", "poll", "-1", "MW1", "MW2", "I0.0"});
  EXPECT_EQ(run.exit_code, 4);
  EXPECT_TRUE(Contains(run.out, "--- 1 rounds, 3 reads, 2 telegrams, 2 errors, 6 failed attempts, 66.7% loss, "))
      << run.out;
  EXPECT_EQ(run.err,
            "tavro: MW1: no reply after 6 attempts of 0.02 s (check port, line settings and PLC model -m)\n"
            "tavro: MW2: no reply after 6 attempts of 0.02 s (check port, line settings and PLC model -m)\n");
}

TEST(PollTest, InterruptEndsCleanlyWithStatisticsAndClosedJson) {
  TempFolder folder;
  BackgroundTool poll(TAVRO_CLI_PATH, {"--sim", "--json", "poll", "-l", "20", "MW12"});
  // Each result object is a line of its own.
  ASSERT_FALSE(poll.WaitForLine("\"operand\"", std::chrono::seconds(20)).empty());
  ASSERT_FALSE(poll.WaitForLine("\"operand\"", std::chrono::seconds(20)).empty());
  poll.Signal(SIGINT);
  const ToolRun run = poll.Finish();
  EXPECT_EQ(run.exit_code, 0) << run.err;
  const auto document = nlohmann::json::parse(run.out);
  ASSERT_GE(document.size(), 2u);
  EXPECT_EQ(document[0]["round"], 1);
  EXPECT_EQ(document[0]["ok"], true);
  EXPECT_TRUE(Contains(run.err, " telegrams, 0 errors, 0 failed attempts, 0.0% loss, ")) << run.err;
}

// Outside poll mode a stop ends the command between two requests.
TEST(LineTest, InterruptStopsBetweenRequests) {
  BackgroundTool read(TAVRO_CLI_PATH, {"--sim", "--sim-script", "no-reply,no-reply,no-reply,no-reply,no-reply,no-reply",
                                       "-o", "300ms", "--json", "read", "MW1", "MW2"});
  // The document opens once the line is up; the first request then takes
  // six attempts of 300 ms.
  ASSERT_TRUE(read.WaitForOutput("[", std::chrono::seconds(20)));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  read.Signal(SIGINT);
  const ToolRun run = read.Finish();
  EXPECT_EQ(run.exit_code, 130);
  const auto document = nlohmann::json::parse(run.out);
  ASSERT_EQ(document.size(), 2u) << run.out;
  EXPECT_EQ(document[0]["operand"], "MW1");
  EXPECT_EQ(document[0]["ok"], false);
  // MW2 is never asked for, and says so.
  EXPECT_EQ(document[1], nlohmann::json::parse(R"({"operand":"MW2","value":null,"ok":false,"error":"interrupted"})"));
}

// Every operand asked for appears after a stop, the unread ones as
// interrupted, in every output form; the stop is acknowledged at once, before
// the request on the line has ended.
TEST(LineTest, InterruptLeavesNoOperandOut) {
  struct Case {
    Args form;
    std::function<void(const std::string&)> check;
  };
  const Case cases[] = {
      {{"--json"},
       [](const std::string& out) {
         const auto document = nlohmann::json::parse(out);
         ASSERT_EQ(document.size(), 4u) << out;
         EXPECT_EQ(document[0]["value"], 7);
         EXPECT_EQ(document[1]["ok"], false);
         for (size_t i : {size_t{2}, size_t{3}}) {
           EXPECT_EQ(document[i]["error"], "interrupted");
           EXPECT_EQ(document[i]["ok"], false);
         }
         EXPECT_EQ(document[3]["operand"], "MB0.0:2");
       }},
      {{"--csv"},
       [](const std::string& out) {
         const auto lines = Lines(out);
         ASSERT_EQ(lines.size(), 5u) << out;
         EXPECT_TRUE(lines[3].ends_with(",MW3,,,false,interrupted")) << lines[3];
         EXPECT_TRUE(lines[4].ends_with(",MB0.0:2,,,false,interrupted")) << lines[4];
       }},
      {{"-q"}, [](const std::string& out) { EXPECT_EQ(out, "7\n\n\n\n\n"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form[0]);
    Args args = {
        "--sim", "--sim-set", "MW1=7", "--sim-script", "ok,no-reply,no-reply,no-reply,no-reply,no-reply,no-reply",
        "-o",    "300ms"};
    args.insert(args.end(), c.form.begin(), c.form.end());
    args.insert(args.end(), {"read", "MW1", "MW2", "MW3", "MB0.0:2"});
    BackgroundTool read(TAVRO_CLI_PATH, args);
    ASSERT_TRUE(read.WaitForOutput(c.form[0] == "--json"  ? "\"MW1\""
                                   : c.form[0] == "--csv" ? ",MW1,"
                                                          : "7",
                                   std::chrono::seconds(20)));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    read.Signal(SIGINT);
    const ToolRun run = read.Finish();
    EXPECT_EQ(run.exit_code, 130) << run.err;
    c.check(run.out);
    const auto stopping = run.err.find("tavro: stopping after this read; Ctrl-C again to abort\n");
    const auto mw2 = run.err.find("tavro: MW2: no reply");
    ASSERT_NE(stopping, std::string::npos) << run.err;
    EXPECT_LT(stopping, mw2) << run.err;
    EXPECT_TRUE(Contains(run.err, "tavro: interrupted: MW3, MB0.0:2 not read\n")) << run.err;
  }
}

// A second stop does not wait for the driver: it ends the command inside a
// time-out far longer than the test's bounds, with the document closed.
TEST(LineTest, SecondInterruptStopsAtOnce) {
  for (const char* form : {"--json", "--csv", "-x", "-q"}) {
    SCOPED_TRACE(form);
    BackgroundTool read(TAVRO_CLI_PATH,
                        {"--sim", "--sim-script", "ok,no-reply", "-o", "120s", form, "read", "MW1", "MW2", "MW3"});
    // MW1 is answered; MW2 then waits out its first attempt of two minutes.
    const std::string first = std::string(form) == "--json" ? "\"MW1\"" : std::string(form) == "-q" ? "0\n" : "MW1";
    ASSERT_TRUE(read.WaitForOutput(first, std::chrono::seconds(20)));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    read.Signal(SIGINT);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    read.Signal(SIGINT);
    const ToolRun run = read.Finish(std::chrono::seconds(60));
    EXPECT_EQ(run.exit_code, 130) << run.err;
    EXPECT_LT(run.seconds, 60);
    EXPECT_TRUE(Contains(run.err, "tavro: interrupted again: stopped at once\n")) << run.err;
    // MW3, never asked for, appears too.
    if (std::string(form) == "--json") {
      const auto document = nlohmann::json::parse(run.out);
      ASSERT_EQ(document.size(), 3u) << run.out;
      EXPECT_EQ(document[0]["value"], 0);
      EXPECT_EQ(document[1],
                nlohmann::json::parse(R"({"operand":"MW2","value":null,"ok":false,"error":"interrupted"})"));
      EXPECT_EQ(document[2],
                nlohmann::json::parse(R"({"operand":"MW3","value":null,"ok":false,"error":"interrupted"})"));
    } else if (std::string(form) == "--csv") {
      const auto lines = Lines(run.out);
      ASSERT_EQ(lines.size(), 4u) << run.out;
      EXPECT_TRUE(lines[2].ends_with(",MW2,,,false,interrupted")) << lines[2];
      EXPECT_TRUE(lines[3].ends_with(",MW3,,,false,interrupted")) << lines[3];
    } else if (std::string(form) == "-q") {
      EXPECT_EQ(run.out, "0\n\n\n");
    } else {
      EXPECT_EQ(run.out, "[MW1]: 0x0000\n");
    }
  }
}

// A first stop in a long round on a dead line is acknowledged at once and the
// round ends at its next read: the operands not read appear as interrupted.
TEST(PollTest, InterruptEndsTheRoundAtItsNextRead) {
  BackgroundTool poll(TAVRO_CLI_PATH, {"--sim", "--sim-script", "no-reply,no-reply,no-reply,no-reply,no-reply,no-reply",
                                       "-o", "300ms", "--json", "poll", "--no-plan", "-1", "MW1", "MW2", "MW3", "MW4"});
  ASSERT_TRUE(poll.WaitForOutput("[", std::chrono::seconds(20)));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  poll.Signal(SIGINT);
  const ToolRun run = poll.Finish();
  EXPECT_EQ(run.exit_code, 4) << run.err;
  const auto document = nlohmann::json::parse(run.out);
  ASSERT_EQ(document.size(), 4u) << run.out;
  EXPECT_NE(document[0]["error"].get<std::string>().find("no reply"), std::string::npos) << run.out;
  for (size_t i = 1; i < 4; ++i) EXPECT_EQ(document[i]["error"], "interrupted") << run.out;
  const auto stopping = run.err.find("tavro: stopping after this read; Ctrl-C again to abort\n");
  ASSERT_NE(stopping, std::string::npos) << run.err;
  EXPECT_LT(stopping, run.err.find("tavro: MW1: no reply")) << run.err;
  EXPECT_TRUE(Contains(run.err, "tavro: interrupted: MW2, MW3, MW4 not read\n")) << run.err;
  EXPECT_TRUE(Contains(run.err, "--- 1 rounds, 1 reads, 1 telegrams, 1 errors, ")) << run.err;
}

// The same in a poll: a round stuck in a time-out is cut short.
TEST(PollTest, SecondInterruptStopsARoundAtOnce) {
  BackgroundTool poll(TAVRO_CLI_PATH,
                      {"--sim", "--sim-script", "ok,no-reply", "-o", "120s", "--json", "poll", "-l", "10", "MW1"});
  ASSERT_TRUE(poll.WaitForOutput("\"round\":1", std::chrono::seconds(20)));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  poll.Signal(SIGTERM);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  poll.Signal(SIGINT);
  const ToolRun run = poll.Finish(std::chrono::seconds(60));
  EXPECT_EQ(run.exit_code, 130) << run.err;
  const auto document = nlohmann::json::parse(run.out);
  ASSERT_EQ(document.size(), 2u) << run.out;
  EXPECT_EQ(document[0]["round"], 1);
  EXPECT_EQ(document[1]["error"], "interrupted");
}

// --sim takes its model only after '=': an operand after it stays an operand.
TEST(OutputTest, SimTakesItsModelOnlyAfterEquals) {
  ToolRun run = Tavro({"read", "--sim", "MW12"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "[MW12]: 0\n");
  run = Tavro({"read", "--sim=ps306", "MW12", "-v"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(Contains(run.err, "tavro: PS306 on the simulator's port")) << run.err;
  run = Tavro({"--sim", "ps306", "read", "MW12"});
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_EQ(run.err, "tavro: --sim takes its model after '=': --sim=ps306 (see tavro --help)\n");
}

TEST(OutputTest, HelpAndVersion) {
  ToolRun run = Tavro({"--help"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_TRUE(Contains(run.out, "130 interrupted")) << run.out;
  EXPECT_TRUE(Contains(run.out, "detect")) << run.out;
  run = Tavro({"--version"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out.rfind("tavro 1.", 0), 0u) << run.out;
  EXPECT_EQ(Lines(run.out).size(), 1u) << run.out;
}

// --type views two consecutive words as one 32-bit value, low word first
// unless --swap-words; reads, writes and polls agree on the words.
TEST_F(ImageTest, ThirtyTwoBitValuesOverTwoWords) {
  struct Case {
    Args type;
    const char* value;
    const char* first_word;
    const char* second_word;
    const char* shown;
  };
  const Case cases[] = {
      {{"--type", "float"}, "21.5", "0x0000", "0x41AC", "21.5"},
      {{"--type", "float", "--swap-words"}, "21.5", "0x41AC", "0x0000", "21.5"},
      {{"--type", "float"}, "-0.1", "0xCCCD", "0xBDCC", "-0.1"},
      // A float takes the nearest value it holds; the confirmation shows that one.
      {{"--type", "float"}, "16777217", "0x0000", "0x4B80", "16777216"},
      {{"--type", "int32"}, "-2", "0xFFFE", "0xFFFF", "-2"},
      {{"--type", "int32"}, "-2147483648", "0x0000", "0x8000", "-2147483648"},
      {{"--type", "uint32", "--swap-words"}, "0xEE6B2800", "0xEE6B", "0x2800", "4000000000"},
  };
  for (const char* model : {"ps32", "ps306"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(model) + " " + c.type.back() + " " + c.value);
      // The label tells the word order when it is not the default.
      const std::string label = "MW40 " + c.type[1] + (c.type.size() == 3 ? ", high word first" : "");
      Args write = c.type;
      write.insert(write.end(), {"write", std::string("MW40=") + c.value});
      ToolRun run = Run(write, model);
      ASSERT_EQ(run.exit_code, 0) << run.err;
      EXPECT_EQ(run.out, "[" + label + "]: " + c.shown + " (written)\n");
      run = Run({"-x", "read", "MW40", "MW41"}, model);
      EXPECT_EQ(run.out, std::string("[MW40]: ") + c.first_word + "\n[MW41]: " + c.second_word + "\n");
      Args read = c.type;
      read.insert(read.end(), {"read", "MW40"});
      run = Run(read, model);
      EXPECT_EQ(run.out, "[" + label + "]: " + c.shown + "\n");
      Args poll = c.type;
      poll.insert(poll.end(), {"-q", "poll", "-1", "MW40", "MW39"});
      run = Run(poll, model);
      EXPECT_EQ(run.exit_code, 0) << run.err;
      EXPECT_EQ(Lines(run.out).front(), c.shown) << run.out;
    }
  }
  ToolRun run = Run({"--type", "uint32", "-x", "read", "MW40"});
  EXPECT_EQ(run.out, "[MW40 uint32]: 0x2800EE6B\n");
  run = Run({"--type", "uint32", "--swap-words", "--json", "read", "MW40"});
  EXPECT_EQ(nlohmann::json::parse(run.out)[0],
            nlohmann::json::parse(R"({"operand":"MW40","type":"uint32","word_order":"high word first",
                                      "value":4000000000,"ok":true,"error":null})"))
      << run.out;
  ASSERT_EQ(Run({"--type", "float", "write", "MW40=-0.1"}).exit_code, 0);
  run = Run({"--type", "float", "--json", "read", "MW40"});
  EXPECT_EQ(nlohmann::json::parse(run.out)[0],
            nlohmann::json::parse(R"({"operand":"MW40","type":"float","value":-0.1,"ok":true,"error":null})"))
      << run.out;
}

TEST(PollTest, SimulatedPlcKeepsTheLineTimeAndThinksBeforeEachAnswer) {
  const auto start = std::chrono::steady_clock::now();
  const ToolRun run =
      Tavro({"--sim", "--sim-pace", "--sim-turnaround", "100ms", "-q", "poll", "-l", "1", "-c", "3", "MW1"});
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(Lines(run.out).size(), 3u) << run.out;
  // Each read: 15 characters of 11 bits at the driver's default 9600 baud, and the turnaround.
  EXPECT_GE(ms, 3 * (15 * 11 * 1000.0 / 9600 + 100));
}

TEST(PollTest, LossCountsFailedReads) {
  const ToolRun run = Tavro({"--sim", "--sim-script", "no-reply,no-reply,no-reply,no-reply,no-reply,no-reply", "-o",
                             "20ms", "poll", "-l", "10ms", "-c", "2", "MW1"});
  EXPECT_EQ(run.exit_code, 4);
  EXPECT_TRUE(Contains(run.out, "--- 2 rounds, 2 reads, 2 telegrams, 1 errors, 6 failed attempts, 50.0% loss, "))
      << run.out;
  EXPECT_EQ(run.err, "tavro: MW1: no reply after 6 attempts of 0.02 s (check port, line settings and PLC model -m)\n");
}

// The failed attempts of a poll's statistics are every exchange that failed,
// a failed read's last one too: the plan's reads and the blocks read on
// their own beside them alike. A time-out that a loaded machine's answer
// never outlasts: only the scripted faults fail.
TEST(PollTest, FailedAttemptsCountEveryReadOfTheRound) {
  struct Case {
    Args command;
    int exit_code;
    std::string statistics;
  };
  const Case cases[] = {
      // The markers' planned block (MW12, M12.0) first, then each block on its own.
      {{"--sim-set", "MW12=5", "--sim-script", "bad-lrc,ok,bad-lrc,no-reply", "poll", "-l", "10ms", "-c", "3",
        "MB0.0:4", "MW12", "M12.0", "MW20:2"},
       0,
       "--- 3 rounds, 12 reads, 9 telegrams, 0 errors, 3 failed attempts, 0.0% loss, "},
      // A block read on its own that is never answered.
      {{"--sim-script", "ok,no-reply,no-reply,no-reply,no-reply,no-reply,no-reply", "poll", "-1", "MW1", "MB0.0:4"},
       4,
       "--- 1 rounds, 2 reads, 2 telegrams, 1 errors, 6 failed attempts, 50.0% loss, "},
      // Word blocks on their own, retried twice in each round.
      {{"--sim-script", "bad-lrc,no-reply,ok,bad-lrc,bad-lrc", "poll", "-c", "2", "-l", "10ms", "MW1:2", "MB0.0:4"},
       0,
       "--- 2 rounds, 4 reads, 4 telegrams, 0 errors, 4 failed attempts, 0.0% loss, "},
      // 32-bit values in one planned block a round.
      {{"--type", "float", "--sim-script", "bad-lrc,no-reply,ok,bad-lrc,bad-lrc", "poll", "-c", "2", "-l", "10ms",
        "MW4", "MW8"},
       0,
       "--- 2 rounds, 4 reads, 2 telegrams, 0 errors, 4 failed attempts, 0.0% loss, "},
  };
  for (const Case& c : cases) {
    Args args = {"--sim", "-o", "500ms"};
    args.insert(args.end(), c.command.begin(), c.command.end());
    SCOPED_TRACE(c.statistics);
    const ToolRun run = Tavro(args);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    EXPECT_TRUE(Contains(run.out, c.statistics)) << run.out;
  }
}

// plan prints the reads poll makes, for the model of -m, and sends nothing.
TEST(PlanTest, PrintsTheBlockReadsAndThePointsEachServes) {
  ToolRun run = Tavro({"-m", "ps306", "plan", "MW10", "MW11", "M12.3", "I0.0", "MB124.8", "MB125.0"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out,
            "6 points in 4 reads on a PS306/PS316, 88.7 ms of line time per round (9600 baud, 11 bits a character, "
            "5.0 ms turnaround)\n"
            "  single I0.0          I 0x4000        I0.0\n"
            "  block  MB10.0 x 5    M 0x4094-0x4098 MW10 MW11 M12.3\n"
            "  single MB124.8       M 0x4179        MB124.8\n"
            "  single MB125.0       M 0x4200        MB125.0\n");
  // The 16 bytes between MW10 and MW19 cost more than another telegram's 13
  // characters, but less once the 5 ms turnaround is counted.
  run = Tavro({"-m", "ps32", "plan", "--turnaround", "0", "MW10", "MW19"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(Contains(run.out, "2 points in 2 reads on a PS32")) << run.out;
  run = Tavro({"-m", "ps32", "plan", "MW10", "MW19"});
  EXPECT_TRUE(Contains(run.out, "2 points in 1 read on a PS32")) << run.out;
  run = Tavro({"-m", "ps32", "-b", "19200", "plan", "MW10", "MW19"});
  EXPECT_TRUE(Contains(run.out, "(19200 baud, 11 bits a character, 5.0 ms turnaround)")) << run.out;
}

TEST(PlanTest, RefusesWhatPollCannotPlan) {
  ToolRun run = Tavro({"-m", "ps32", "plan", "MW1", "MW9999"});
  EXPECT_EQ(run.exit_code, 3);
  EXPECT_EQ(run.err, "tavro: MW9999: refused by the driver: Parse() M address out of range, 'MW9999'\n");
  run = Tavro({"-m", "ps32", "plan", "MW1:4"});
  EXPECT_EQ(run.exit_code, 2);
  run = Tavro({"-m", "ps32", "--json", "plan", "MW1"});
  EXPECT_EQ(run.exit_code, 2);
  run = Tavro({"-m", "ps32", "plan", "--turnaround", "fast", "MW1"});
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_TRUE(Contains(run.err, "--turnaround")) << run.err;
  // The model decides the addresses: plan never guesses it.
  run = Tavro({"plan", "MW1"});
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_EQ(run.err, "tavro: no PLC model: give -m ps32, ps306 or ps316 (plan makes the reads of that model)\n");
  EXPECT_EQ(run.out, "");
}

}  // namespace
}  // namespace tavro::test
