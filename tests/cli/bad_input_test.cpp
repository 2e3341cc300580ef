// Bad command lines, operands and values: each one ends with one line on
// stderr naming the problem, a distinct exit code, and nothing on stdout
// (with --json: a document holding the error); none of them gets as far as
// the line.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "testsupport/tool_run.h"

namespace tavro::test {
namespace {

struct BadInput {
  std::vector<std::string> args;
  int exit_code;
  std::string message;  // part of the one line on stderr
};

void PrintTo(const BadInput& input, std::ostream* out) {
  for (const auto& arg : input.args) *out << arg << ' ';
}

class BadInputTest : public testing::TestWithParam<BadInput> {};

TEST_P(BadInputTest, OneLineNamingTheProblem) {
  const BadInput& input = GetParam();
  const ToolRun run = RunTool(TAVRO_CLI_PATH, input.args);
  EXPECT_EQ(run.exit_code, input.exit_code) << run.err;
  if (std::find(input.args.begin(), input.args.end(), "--json") == input.args.end()) {
    EXPECT_EQ(run.out, "");
  } else {
    const auto document = nlohmann::json::parse(run.out);
    ASSERT_EQ(document.size(), 1u) << run.out;
    EXPECT_EQ(document[0]["value"], nullptr);
    EXPECT_EQ(document[0]["ok"], false);
    EXPECT_EQ(document[0]["exit_code"], input.exit_code);
    EXPECT_NE(document[0]["error"].get<std::string>().find(input.message), std::string::npos) << run.out;
  }
  ASSERT_FALSE(run.err.empty());
  EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
  EXPECT_EQ(run.err.rfind("tavro: ", 0), 0u) << run.err;
  EXPECT_NE(run.err.find(input.message), std::string::npos) << run.err;
}

// The port in these lines exists, so only the named problem can stop the run.
const std::string kPort = "/dev/null";

INSTANTIATE_TEST_SUITE_P(
    CommandLine, BadInputTest,
    testing::Values(
        BadInput{{"--bogus", "read", "MW1"}, 2, "--bogus"}, BadInput{{"-p", kPort, "read"}, 2, "operand is required"},
        BadInput{{"-p", kPort, "frobnicate", "MW1"}, 2, "frobnicate"}, BadInput{{"-p", kPort}, 2, "subcommand"},
        BadInput{{"read", "MW12"}, 2, "no port"},
        BadInput{{"-p", kPort, "read", "MW12"}, 2, "no PLC model: give -m ps32, ps306 or ps316"},
        BadInput{{"-p", kPort, "--json", "write", "MW12=1"}, 2, "no PLC model"},
        BadInput{{"-p", kPort, "-m", "ps32", "--init", "TAVRO.INT", "read", "MW12"}, 2, "leave out -m"},
        BadInput{{"-p", kPort, "-m", "ps32", "detect"}, 2, "detect tries every model"},
        BadInput{{"-p", kPort, "--init", "TAVRO.INT", "detect"}, 2, "detect tries every model"},
        BadInput{{"-m", "ps32", "--sim", "detect"}, 2, "detect tries every model"},
        BadInput{{"-p", kPort, "frobnicate", "MW1"},
                 2,
                 "unknown command 'frobnicate': info, detect, read, write, poll or plan (see tavro --help)"},
        BadInput{{"-p", kPort, "--json", "--bogus", "read", "MW12"}, 2, "--bogus"},
        BadInput{{"-p", kPort, "-m", "ps32", "--type", "int64", "read", "MW12"}, 2, "--type: int32, uint32 or float"},
        BadInput{{"-p", kPort, "-m", "ps32", "--swap-words", "read", "MW12"}, 2, "--swap-words goes with --type"},
        BadInput{{"-b", "70000", "-p", kPort, "read", "MW1"}, 2, "-b"},
        BadInput{{"-b", "fast", "-p", kPort, "read", "MW1"}, 2, "fast"},
        BadInput{{"-d", "9", "-p", kPort, "read", "MW1"}, 2, "-d"},
        BadInput{{"-s", "3", "-p", kPort, "read", "MW1"}, 2, "-s"},
        BadInput{{"-P", "sometimes", "-p", kPort, "read", "MW1"}, 2, "-P"},
        BadInput{{"-o", "0", "-p", kPort, "read", "MW1"}, 2, "-o"},
        BadInput{{"-o", "soon", "-p", kPort, "read", "MW1"}, 2, "-o"},
        BadInput{{"-n", "-1", "-p", kPort, "read", "MW1"}, 2, "-n"},
        BadInput{{"-m", "ps400", "-p", kPort, "read", "MW1"}, 2, "ps400"},
        BadInput{{"-m", "ps306", "-n", "100", "-p", kPort, "read", "MW1"}, 2, "0..99"},
        BadInput{{"--sim=ps32", "-n", "100", "read", "MW1"}, 2, "0..99"},
        BadInput{{"--sim=ps32", "-m", "ps306", "read", "MW1"}, 2, "different PLC models"},
        BadInput{{"--sim", "-p", kPort, "read", "MW1"}, 2, "choose one"},
        BadInput{{"--sim-set", "MW1=2", "-p", kPort, "read", "MW1"}, 2, "need --sim"},
        BadInput{{"--sim-image", "plc.img", "-p", kPort, "read", "MW1"}, 2, "need --sim"},
        BadInput{{"--sim-turnaround", "10", "-p", kPort, "read", "MW1"}, 2, "need --sim"},
        BadInput{{"--sim", "--sim-turnaround", "soon", "read", "MW1"}, 2, "--sim-turnaround"},
        BadInput{{"--sim", "--sim-turnaround", "2.5", "read", "MW1"}, 2, "whole milliseconds"},
        BadInput{{"--sim", "--sim-turnaround", "61s", "read", "MW1"}, 2, "whole milliseconds"},
        BadInput{{"--sim", "--sim-faults", "no-reply=0.6,delay=0.6", "read", "MW1"},
                 2,
                 "--sim-faults: the rates add up to more than 1"},
        BadInput{{"--sim", "--sim-faults", "sometimes=0.1", "read", "MW1"}, 2, "--sim-faults: 'sometimes=0.1'"},
        BadInput{{"--sim", "--sim-faults", "seed=-1", "read", "MW1"}, 2, "--sim-faults: the seed"},
        BadInput{{"--sim", "--sim-script", "bad-lrc,sometimes", "read", "MW1"},
                 2,
                 "--sim-script: unknown fault 'sometimes'"},
        BadInput{{"--json", "--csv", "-p", kPort, "read", "MW1"}, 2, "choose one"},
        BadInput{{"-p", kPort, "poll", "-c", "0", "MW1"}, 2, "-c"},
        BadInput{{"-p", kPort, "poll", "-1", "-c", "3", "MW1"}, 2, "choose one"},
        BadInput{{"-p", kPort, "poll", "-l", "often", "MW1"}, 2, "often"}));

INSTANTIATE_TEST_SUITE_P(
    Operands, BadInputTest,
    testing::Values(
        BadInput{{"-p", kPort, "read", "MW12:0"}, 2, "block length"},
        BadInput{{"-p", kPort, "read", "MW12:-4"}, 2, "block length"},
        BadInput{{"-p", kPort, "read", "MB0.0:x"}, 2, "block length"},
        BadInput{{"-p", kPort, "read", "MB0.0:"}, 2, "block length"},
        BadInput{{"-p", kPort, "read", ":4"}, 2, "no operand address"},
        BadInput{{"-p", kPort, "read", "MW12=3"}, 2, "belongs to write"},
        BadInput{{"-p", kPort, "poll", "MW12=3"}, 2, "belongs to write"},
        BadInput{{"-p", kPort, "--type", "float", "read", "MB3.8"}, 2, "--type float takes single word operands"},
        BadInput{{"-p", kPort, "--type", "int32", "read", "MW3:2"}, 2, "--type int32 takes single word operands"}));

// Texts the driver would read as another operand, or refuse naming only a
// position: the character and its place (counted from 1) are named, and
// nothing reaches the driver.
INSTANTIATE_TEST_SUITE_P(
    Misread, BadInputTest,
    testing::Values(
        BadInput{
            {"-p", kPort, "read", "MW12.3"}, 2, "'MW12.3': '.' at position 5: a word operand ends with its number"},
        BadInput{{"-p", kPort, "read", " MW12"},
                 2,
                 "' MW12': ' ' (a space) at position 1: an operand starts with M, I or Q"},
        BadInput{{"-p", kPort, "read", "MW12 "}, 2, "' ' (a space) at position 5"},
        BadInput{{"-p", kPort, "read", "MW12x"}, 2, "'x' at position 5"},
        BadInput{{"-p", kPort, "read", "XW12"}, 2, "'XW12': 'X' at position 1: an operand starts with M, I or Q"},
        BadInput{
            {"-p", kPort, "read", "MX1"}, 2, "'X' at position 2: after M comes B (byte), W (word) or the word number"},
        BadInput{{"-p", kPort, "read", "M3.4.1"}, 2, "'.' at position 5: the operand ends after its bit number"},
        BadInput{{"-p", kPort, "read", "MB3,8"}, 2, "',' at position 4: expected '.' and the byte (.0 or .8)"},
        BadInput{{"-p", kPort, "read", "M-3.4"}, 2, "'-' at position 2"},
        BadInput{{"-p", kPort, "read", "MW1\t"}, 2, "a tab at position 4"},
        BadInput{{"-p", kPort, "read", "MW1\xC3\xA4"}, 2, "the byte 0xC3 at position 4"},
        BadInput{{"-p", kPort, "read", "MB0.x:4"}, 2, "'x' at position 5: expected the byte, 0 or 8"},
        BadInput{{"-p", kPort, "write", "MW12 =5"}, 2, "' ' (a space) at position 5"},
        BadInput{{"-p", kPort, "plan", "MW1", "MW2.0"}, 2, "'.' at position 4"}));

// Every value is checked before anything is opened, so a bad one among good
// ones leaves the PLC untouched.
INSTANTIATE_TEST_SUITE_P(
    Values, BadInputTest,
    testing::Values(BadInput{{"-p", kPort, "write", "MW12"}, 2, "OPERAND=VALUE"},
                    BadInput{{"-p", kPort, "write", "MW12="}, 2, "not a number"},
                    BadInput{{"-p", kPort, "write", "MW12=twelve"}, 2, "not a number"},
                    BadInput{{"-p", kPort, "write", "MW12=0x"}, 2, "not a number"},
                    BadInput{{"-p", kPort, "write", "MW12=12abc"}, 2, "not a number"},
                    BadInput{{"-p", kPort, "write", "MW12=65536"}, 2, "out of range"},
                    BadInput{{"-p", kPort, "write", "MW12=-32769"}, 2, "out of range"},
                    BadInput{{"-p", kPort, "write", "MW12=0x10000"}, 2, "out of range"},
                    BadInput{{"-p", kPort, "write", "MB3.8=256"}, 2, "out of range"},
                    BadInput{{"-p", kPort, "write", "MB3.8=-129"}, 2, "out of range"},
                    BadInput{{"-p", kPort, "write", "M3.4=2"}, 2, "out of range"},
                    BadInput{{"-p", kPort, "write", "M3.4=-1"}, 2, "out of range"},
                    BadInput{{"-p", kPort, "write", "MW12=1", "MW13=99999"}, 2, "out of range"},
                    BadInput{{"-p", kPort, "write", "MB0.0:4=1,2,3"}, 2, "needs 4 values"},
                    BadInput{{"-p", kPort, "write", "MB0.0:2=1,2,3"}, 2, "needs 2 values"},
                    BadInput{{"-p", kPort, "write", "MB0.0:3=1,,3"}, 2, "not a number"},
                    BadInput{{"-p", kPort, "write", "MW0:2=1,70000"}, 2, "out of range"},
                    BadInput{{"-p", kPort, "--type", "int32", "write", "MW12=2147483648"},
                             2,
                             "2147483648 is out of range (an int32 takes -2147483648..2147483647)"},
                    BadInput{{"-p", kPort, "--type", "int32", "write", "MW12=-2147483649"}, 2, "out of range"},
                    BadInput{{"-p", kPort, "--type", "uint32", "write", "MW12=-1"},
                             2,
                             "out of range (a uint32 takes 0..4294967295)"},
                    BadInput{{"-p", kPort, "--type", "uint32", "write", "MW12=0x100000000"}, 2, "out of range"},
                    BadInput{{"-p", kPort, "--type", "uint32", "write", "MW12=1.5"}, 2, "not a whole number"},
                    BadInput{{"-p", kPort, "--type", "float", "write", "MW12=1e39"}, 2, "out of range (a float takes"},
                    BadInput{{"-p", kPort, "--type", "float", "write", "MW12=nan"}, 2, "not a number"},
                    BadInput{{"-p", kPort, "--type", "float", "write", "MW12=1,2"}, 2, "not a number"}));

INSTANTIATE_TEST_SUITE_P(
    Ports, BadInputTest,
    testing::Values(
        BadInput{{"-m", "ps32", "-p", "/dev/nope", "read", "MW1"},
                 4,
                 "cannot open port /dev/nope: it does not exist (check the device name)"},
        BadInput{{"-m", "ps32", "-p", "/nonexistent/folder/of/ports/tty0", "read", "MW1"},
                 4,
                 "cannot open port /nonexistent/folder/of/ports/tty0: it does not exist"},
        BadInput{
            {"-m", "ps32", "-p", "no-such-port", "read", "MW1"}, 4, "cannot open port no-such-port: it does not exist"},
        BadInput{{"-m", "ps32", "-p", "/dev/null", "--json", "read", "MW1"},
                 4,
                 "cannot open port /dev/null: it is not a serial device"},
        BadInput{{"-p", "/dev/nope", "detect"}, 4, "cannot open port /dev/nope: it does not exist"},
        BadInput{{"-p", "/dev/nope", "-m", "ps306", "--trace", "read", "MW1"},
                 4,
                 "cannot open port /dev/nope: it does not exist (check the device name)"},
        BadInput{{"--module", "/nonexistent/libtavro.so", "info"}, 1, "cannot load /nonexistent/libtavro.so"}));

// A port that cannot be opened leaves the capture alone: an earlier file of
// that name keeps what it held, and no new file appears.
TEST(BadPort, WritesNoCapture) {
  const TempFolder folder;
  const std::string earlier = folder.path() + "/earlier.pcap";
  const std::string fresh = folder.path() + "/fresh.pcap";
  std::ofstream(earlier) << "an earlier capture";
  for (const std::string& capture : {earlier, fresh}) {
    const ToolRun run = RunTool(TAVRO_CLI_PATH, {"-m", "ps32", "-p", "/dev/nope", "--pcap", capture, "read", "MW1"});
    EXPECT_EQ(run.exit_code, 4) << run.err;
    EXPECT_NE(run.err.find("cannot open port /dev/nope: it does not exist"), std::string::npos) << run.err;
  }
  std::ifstream in(earlier);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), "an earlier capture");
  EXPECT_FALSE(std::filesystem::exists(fresh));
}

}  // namespace
}  // namespace tavro::test
