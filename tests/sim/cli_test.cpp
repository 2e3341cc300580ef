// tavro-sim as a process: its answers over the link it places, its clean stop
// on SIGINT and SIGTERM, and its refusal of bad input.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "line_client.h"

extern char** environ;

namespace tavro::test {
namespace {

namespace fs = std::filesystem;

struct Process {
  pid_t pid = -1;
  int out = -1;  // read ends of its stdout and stderr
  int err = -1;
};

Process Spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::string program = TAVRO_SIM_PATH;
  argv.push_back(program.data());
  std::vector<std::string> copies = args;
  for (std::string& arg : copies) argv.push_back(arg.data());
  argv.push_back(nullptr);
  int out[2];
  int err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  Process process;
  if (posix_spawn(&process.pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) process.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  process.out = out[0];
  process.err = err[0];
  return process;
}

// Reads up to the end of the stream, or one line when `line` is set.
std::string ReadText(int fd, bool line, int timeout_ms = 5000) {
  std::string text;
  char c;
  for (;;) {
    pollfd entry{fd, POLLIN, 0};
    if (poll(&entry, 1, timeout_ms) <= 0) break;
    if (::read(fd, &c, 1) != 1) break;
    if (line && c == '\n') break;
    text += c;
  }
  return text;
}

// The exit code, or -1 after killing a process that did not end in time.
int Wait(const Process& process, int timeout_ms = 5000) {
  int status = 0;
  for (int waited = 0; waited < timeout_ms; waited += 10) {
    if (waitpid(process.pid, &status, WNOHANG) == process.pid) {
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(process.pid, SIGKILL);
  waitpid(process.pid, &status, 0);
  return -1;
}

void Close(const Process& process) {
  ::close(process.out);
  ::close(process.err);
}

struct BadInputRow {
  std::vector<std::string> args;
  const char* says;  // part of the message
};

TEST(TavroSim, RefusesBadInputWithOneLineAndCode2) {
  const BadInputRow rows[] = {
      {{}, "--model"},
      {{"--model", "ps99"}, "ps99"},
      {{"--model", "ps32", "--set", "MX12=1"}, "MX12"},
      {{"--model", "ps306", "--set", "MW2173=1"}, "MW2173"},
      {{"--model", "ps32", "--set", "MW12=0x10000"}, "MW12=0x10000"},
      {{"--model", "ps32", "--faults", "no-reply=2"}, "no-reply"},
      {{"--model", "ps32", "--faults", "sometimes=0.1"}, "sometimes"},
      {{"--model", "ps32", "--faults", "no-reply=0.6,delay=0.6"}, "more than 1"},
      {{"--model", "ps32", "--faults", "seed=x"}, "--faults: the seed"},
      {{"--model", "ps32", "--faults", "seed=3", "--seed", "4"}, "give it once"},
      {{"--model", "ps32", "-b", "9600"}, "--device"},
      {{"--model", "ps32", "--image", "/nonexistent/image.bin"}, "image"},
      {{"--model", "ps32", "--frobnicate"}, "frobnicate"},
  };
  for (const BadInputRow& row : rows) {
    SCOPED_TRACE(row.says);
    const Process process = Spawn(row.args);
    ASSERT_GT(process.pid, 0);
    const std::string err = ReadText(process.err, false);
    EXPECT_EQ(Wait(process), 2);
    EXPECT_EQ(err.rfind("tavro-sim: ", 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find(row.says), std::string::npos) << err;
    EXPECT_TRUE(ReadText(process.out, false).empty());
    Close(process);
  }
}

TEST(TavroSim, ServesTheLinkAndStopsCleanlyOnSignal) {
  const fs::path dir = fs::temp_directory_path() / ("tavro-sim-cli-" + std::to_string(getpid()));
  fs::create_directories(dir);
  for (int signal_number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal_number);
    const std::string link = (dir / "plc").string();
    const std::string saved = (dir / "saved.bin").string();
    const Process process =
        Spawn({"--model", "ps306", "--link", link, "--set", "MW12=0x1234", "--save", saved, "--trace"});
    ASSERT_GT(process.pid, 0);
    const std::string port = ReadText(process.out, true);
    EXPECT_EQ(port.rfind("/dev/pts/", 0), 0u) << port;
    EXPECT_EQ(fs::read_symlink(link).string(), port) << "the link is there once the path is printed";
    {
      LineClient client(link);
      EXPECT_EQ(client.Exchange(ReadRequest(0x03, 0x4098, 0x4099)), (Bytes{0x0C, 0x03, 0x14, 0x02, 0x34, 0x12, 0x33}));
      EXPECT_EQ(client.Exchange(WriteRequest(0x03, 0x4098, 0x4098)), Bytes{0x06});
      EXPECT_EQ(client.Exchange(DataTelegram(0x03, {0x99})), Bytes{0x06});
    }
    const std::string trace = ReadText(process.out, true);
    EXPECT_NE(trace.find("read request"), std::string::npos) << trace;
    kill(process.pid, signal_number);
    EXPECT_EQ(Wait(process), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
    std::ifstream image(saved, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(image)), std::istreambuf_iterator<char>());
    ASSERT_EQ(bytes.size(), 65536u);
    EXPECT_EQ(static_cast<uint8_t>(bytes[0x4098]), 0x99);
    EXPECT_EQ(static_cast<uint8_t>(bytes[0x4099]), 0x12);
    const std::string summary = ReadText(process.err, false);
    EXPECT_NE(summary.find("1 read requests, 1 write requests, 1 data telegrams"), std::string::npos) << summary;
    Close(process);
    fs::remove(saved);
  }
  fs::remove_all(dir);
}

TEST(TavroSim, DrawsFaultsAtTheGivenRates) {
  const Process process = Spawn({"--model", "ps32", "--faults", "no-reply=1"});
  ASSERT_GT(process.pid, 0);
  const std::string port = ReadText(process.out, true);
  {
    LineClient client(port);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(client.Exchange(ReadRequest(0x02, 0x3000, 0x3000)), Bytes{});
  }
  kill(process.pid, SIGTERM);
  EXPECT_EQ(Wait(process), 0);
  EXPECT_NE(ReadText(process.err, false).find("3 read requests"), std::string::npos);
  Close(process);
}

}  // namespace
}  // namespace tavro::test
