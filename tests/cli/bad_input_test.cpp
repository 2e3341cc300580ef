// Bad command lines, operands and values: each one ends with one line on
// stderr naming the problem, a distinct exit code, and nothing on stdout;
// none of them gets as far as the line.
#include <gtest/gtest.h>

#include "cli/tool_run.h"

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
  EXPECT_EQ(run.out, "");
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
        BadInput{{"--bogus", "read", "MW1"}, 2, "--bogus"},
        BadInput{{"-p", kPort, "read"}, 2, "operand is required"},
        BadInput{{"-p", kPort, "frobnicate", "MW1"}, 2, "frobnicate"},
        BadInput{{"-p", kPort}, 2, "subcommand"},
        BadInput{{"read", "MW12"}, 2, "no port"},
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
        BadInput{{"--sim", "--sim-faults", "no-reply=0.6,delay=0.6", "read", "MW1"}, 2,
                 "--sim-faults: the rates add up to more than 1"},
        BadInput{{"--sim", "--sim-faults", "sometimes=0.1", "read", "MW1"}, 2, "--sim-faults: 'sometimes=0.1'"},
        BadInput{{"--sim", "--sim-faults", "seed=-1", "read", "MW1"}, 2, "--sim-faults: the seed"},
        BadInput{{"--sim", "--sim-script", "bad-lrc,sometimes", "read", "MW1"}, 2,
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
        BadInput{{"-p", kPort, "poll", "MW12=3"}, 2, "belongs to write"}));

// Every value is checked before anything is opened, so a bad one among good
// ones leaves the PLC untouched.
INSTANTIATE_TEST_SUITE_P(
    Values, BadInputTest,
    testing::Values(
        BadInput{{"-p", kPort, "write", "MW12"}, 2, "OPERAND=VALUE"},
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
        BadInput{{"-p", kPort, "write", "MW0:2=1,70000"}, 2, "out of range"}));

INSTANTIATE_TEST_SUITE_P(
    Ports, BadInputTest,
    testing::Values(
        BadInput{{"-p", "/dev/nope", "read", "MW1"}, 4, "cannot open port /dev/nope"},
        BadInput{{"-p", "/nonexistent/folder/of/ports/tty0", "read", "MW1"}, 4,
                 "cannot open port /nonexistent/folder/of/ports/tty0"},
        BadInput{{"-m", "ps32", "-p", "no-such-port", "read", "MW1"}, 4, "cannot open port no-such-port"},
        BadInput{{"--module", "/nonexistent/libtavro.so", "info"}, 1, "cannot load /nonexistent/libtavro.so"}));

}  // namespace
}  // namespace tavro::test
