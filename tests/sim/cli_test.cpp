// tavro-sim as a process: its answers over the link it places, its clean stop
// on SIGINT and SIGTERM, its refusal of bad input, of telegrams for another
// PLC and of a link another simulator serves, and what it says it uses.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include "line_client.h"
#include "line/pty.h"

extern char** environ;

namespace tavro::test {
namespace {

namespace fs = std::filesystem;

// A spawned program as the tests see it: its pid, which is -1 when spawning failed, and the
// parent's read ends of the pipes on its stdout and stderr. Wait reaps the pid and Close releases
// the two descriptors.
struct Process {
  pid_t pid = -1;
  int out = -1;  // read ends of its stdout and stderr
  int err = -1;
};

// Starts `program` with `args`, its stdout and stderr redirected into fresh pipes, and does not
// wait for it. The strings are copied and `program` is taken by value because argv needs writable
// char pointers that stay alive until posix_spawn returns. The pipes are close-on-exec, so the
// child keeps only the dup2 copies on 1 and 2. A pipe failure returns a Process with pid -1, which
// the tests' ASSERT_GT on the pid turns into a failure.
Process Spawn(const std::vector<std::string>& args, std::string program = TAVRO_SIM_PATH) {
  std::vector<char*> argv;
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
  // When spawning fails, the pid is set back to -1, but the read ends are still returned so that
  // Close can release them.
  if (posix_spawn(&process.pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) process.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  // The parent's write ends were closed just above, so a read on these ends reports end of stream
  // once the child has closed its output. ReadText waits for exactly that when `line` is false.
  process.out = out[0];
  process.err = err[0];
  return process;
}

// Reads up to the end of the stream, or one line when `line` is set.
std::string ReadText(int fd, bool line, int timeout_ms = 5000) {
  // Bytes are read one at a time so that reading a line never takes the start of the next one: the
  // port line and the trace lines after it share one stdout pipe and are read by separate calls.
  // The timeout applies to each byte, not to the whole text, and the newline is dropped. A timeout
  // or end of stream returns what has come so far, possibly nothing.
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
  // Polls with WNOHANG every 10 ms, about 500 tries with the default 5000 ms. A process ended by a
  // signal also yields -1, so a test expecting 0 after SIGTERM passes only if the simulator
  // catches the signal and exits on its own.
  int status = 0;
  for (int waited = 0; waited < timeout_ms; waited += 10) {
    if (waitpid(process.pid, &status, WNOHANG) == process.pid) {
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The kill and the blocking waitpid reap the process, so it does not stay behind as a zombie.
  kill(process.pid, SIGKILL);
  waitpid(process.pid, &status, 0);
  return -1;
}

void Close(const Process& process) {
  ::close(process.out);
  ::close(process.err);
}

// One command line the simulator must refuse, together with a piece of text its message must
// contain.
struct BadInputRow {
  std::vector<std::string> args;
  const char* says;  // part of the message
};

// Each row must make the simulator exit with code 2, with exactly one line on stderr that starts
// "tavro-sim: " and holds the row's text, and with nothing on stdout.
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
      {{"--model", "ps32", "--turnaround-ms", "-5"}, "--turnaround-ms"},
      {{"--model", "ps32", "--device", "/dev/null", "-P", "X"}, "parity is N, E, O, M or S"},
      {{"--model", "ps32", "--image", "/nonexistent/a.img", "--save", "/nonexistent/b.img"}, "add --save"},
  };
  for (const BadInputRow& row : rows) {
    SCOPED_TRACE(row.says);
    const Process process = Spawn(row.args);
    ASSERT_GT(process.pid, 0);
    // Stderr is read to its end before Wait is called. The end arrives only when the process
    // exits, so a simulator that kept running would show here as a 5 s stall followed by Wait's
    // -1.
    const std::string err = ReadText(process.err, false);
    EXPECT_EQ(Wait(process), 2);
    // rfind from position 0 can match only at the start, so this checks that the text begins with
    // the prefix.
    EXPECT_EQ(err.rfind("tavro-sim: ", 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find(row.says), std::string::npos) << err;
    EXPECT_TRUE(ReadText(process.out, false).empty());
    Close(process);
  }
}

TEST(TavroSim, ServesTheLinkAndStopsCleanlyOnSignal) {
  // The pid in the folder name keeps concurrent test runs from sharing a link path.
  const fs::path dir = fs::temp_directory_path() / ("tavro-sim-cli-" + std::to_string(getpid()));
  fs::create_directories(dir);
  // Both rounds use the same link path, so the second round starts only after the first has
  // checked that its simulator removed the link.
  for (int signal_number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal_number);
    const std::string link = (dir / "plc").string();
    const std::string saved = (dir / "saved.bin").string();
    const Process process =
        Spawn({"--model", "ps306", "--link", link, "--set", "MW12=0x1234", "--save", saved, "--trace"});
    ASSERT_GT(process.pid, 0);
    // The first stdout line is the pseudo-terminal path the simulator serves. By the time it is
    // printed, the link must already point at it.
    const std::string port = ReadText(process.out, true);
    EXPECT_EQ(port.rfind("/dev/pts/", 0), 0u) << port;
    EXPECT_EQ(fs::read_symlink(link).string(), port) << "the link is there once the path is printed";
    {
      // The block closes the client's descriptor before the signal is sent.
      LineClient client(link);
      // After --set MW12=0x1234, reading 0x4098..0x4099 gives a data telegram of length 2 with
      // 0x34 ahead of 0x12. Its check is the XOR of the bytes after 0x0C: 03^14^02^34^12 = 0x33.
      EXPECT_EQ(client.Exchange(ReadRequest(0x03, 0x4098, 0x4099)), (Bytes{0x0C, 0x03, 0x14, 0x02, 0x34, 0x12, 0x33}));
      // A write request for address 0x4098 alone is acknowledged with 0x06, and so is the data
      // telegram carrying 0x99 that follows. Afterwards image byte 0x4098 holds 0x99 while 0x4099
      // keeps 0x12.
      EXPECT_EQ(client.Exchange(WriteRequest(0x03, 0x4098, 0x4098)), Bytes{0x06});
      EXPECT_EQ(client.Exchange(DataTelegram(0x03, {0x99})), Bytes{0x06});
    }
    // With --trace, the lines after the port line are the trace. Only the first is read, and it
    // must be the incoming read request.
    const std::string trace = ReadText(process.out, true);
    EXPECT_NE(trace.find("read request"), std::string::npos) << trace;
    kill(process.pid, signal_number);
    EXPECT_EQ(Wait(process), 0);
    // symlink_status does not follow the link, so a link left behind would be found even though
    // its pseudo-terminal is gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
    std::ifstream image(saved, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(image)), std::istreambuf_iterator<char>());
    // The image written on the clean stop holds a byte for every one of the 65536 addresses.
    ASSERT_EQ(bytes.size(), 65536u);
    EXPECT_EQ(static_cast<uint8_t>(bytes[0x4098]), 0x99);
    EXPECT_EQ(static_cast<uint8_t>(bytes[0x4099]), 0x12);
    const std::string summary = ReadText(process.err, false);
    // The summary on stderr must count exactly one of each telegram sent above.
    EXPECT_NE(summary.find("1 read requests, 1 write requests, 1 data telegrams"), std::string::npos) << summary;
    Close(process);
    // The image is removed so that the second round's checks cannot pass on the first round's
    // file.
    fs::remove(saved);
  }
  fs::remove_all(dir);
}

// A temporary folder for links and images, removed at the end.
struct Folder {
  fs::path path;
  // The pid suffix keeps concurrent runs apart. Anything a crashed earlier run left at the same
  // path is removed first, and the destructor removes the folder with every link and image in it.
  explicit Folder(const std::string& name) : path(fs::temp_directory_path() / (name + std::to_string(getpid()))) {
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~Folder() { fs::remove_all(path); }
};

// There is no --link here, so the client opens the printed pseudo-terminal path directly.
TEST(TavroSim, AnswersOnlyItsOwnPlcCodeAndCountsTheOthers) {
  const Process process = Spawn({"--model", "ps306", "--set", "MW12=0x1234", "--trace"});
  ASSERT_GT(process.pid, 0);
  const std::string port = ReadText(process.out, true);
  {
    LineClient client(port);
    // A PS32's telegrams on the line are not this PS306's business.
    EXPECT_EQ(client.Exchange(ReadRequest(0x02, 0x3018, 0x3019)), Bytes{});
    // The write request for the other code gets no acknowledgement either, while the code 03 read
    // that follows is answered as usual.
    EXPECT_EQ(client.Exchange(WriteRequest(0x02, 0x3018, 0x3019)), Bytes{});
    EXPECT_EQ(client.Exchange(ReadRequest(0x03, 0x4098, 0x4099)), (Bytes{0x0C, 0x03, 0x14, 0x02, 0x34, 0x12, 0x33}));
  }
  std::string trace;
  // Four trace lines are read, and the two foreign telegrams must be among them, logged with all
  // their bytes. The read request's check, for instance, is 02^82^30^18^30^19 = 0x81.
  for (int line = 0; line < 4; ++line) trace += ReadText(process.out, true) + "\n";
  EXPECT_NE(trace.find(">> PLC  foreign read request  check OK   0C 02 82 30 18 30 19 81"), std::string::npos) << trace;
  EXPECT_NE(trace.find(">> PLC  foreign write request check OK   0C 02 83 30 18 30 19 80"), std::string::npos) << trace;
  kill(process.pid, SIGTERM);
  EXPECT_EQ(Wait(process), 0);
  const std::string summary = ReadText(process.err, false);
  // The foreign telegrams are counted apart from the read requests, so only the one code 03 read
  // counts as received and answered.
  EXPECT_NE(summary.find("received 1 read requests, 0 write requests, 0 data telegrams, 0 with a bad block check, "
                         "2 foreign telegrams (another PLC code, not answered); sent 1 responses"),
            std::string::npos)
      << summary;
  Close(process);
}

// A second simulator given the link of a live one must exit with code 1 and one line naming the
// first one's pid, and leave its --pcap and --save files untouched. A link left by a killed
// simulator is taken over instead.
TEST(TavroSim, KeepsALinkThatAnotherRunningSimulatorServes) {
  const Folder folder("tavro-sim-owner-");
  const std::string link = (folder.path / "plc").string();
  const Process first = Spawn({"--model", "ps32", "--link", link, "--set", "MW12=1"});
  ASSERT_GT(first.pid, 0);
  const std::string first_port = ReadText(first.out, true);
  ASSERT_EQ(fs::read_symlink(link).string(), first_port);

  // The refused run writes nothing: an earlier capture stays as it was.
  const std::string capture = (folder.path / "line.pcap").string();
  const std::string saved = (folder.path / "saved.img").string();
  // Writes the marker text that the refused run must leave in place.
  std::ofstream(capture) << "an earlier capture";
  const Process second = Spawn({"--model", "ps32", "--link", link, "--pcap", capture, "--save", saved});
  ASSERT_GT(second.pid, 0);
  const std::string refusal = ReadText(second.err, false);
  EXPECT_EQ(Wait(second), 1);
  EXPECT_EQ(refusal, "tavro-sim: " + link + " is the link of another running simulator (pid " +
                         std::to_string(first.pid) + "); stop that one, or give this one another --link\n");
  EXPECT_TRUE(ReadText(second.out, false).empty());
  Close(second);
  std::ifstream earlier(capture);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(earlier), std::istreambuf_iterator<char>()),
            "an earlier capture");
  EXPECT_FALSE(fs::exists(saved));
  EXPECT_EQ(fs::read_symlink(link).string(), first_port);
  {
    LineClient client(link);
    // The first simulator still answers through the link: MW12=1 comes back as 00 01, with check
    // 02^14^02^00^01 = 0x15.
    EXPECT_EQ(client.Exchange(ReadRequest(0x02, 0x3018, 0x3019)), (Bytes{0x0C, 0x02, 0x14, 0x02, 0x00, 0x01, 0x15}));
  }

  // Killed, the first leaves its link behind; the next simulator replaces it.
  kill(first.pid, SIGKILL);
  // Wait reaps the killed process, and its -1 result is ignored. SIGKILL leaves the simulator no
  // chance to remove its link, which the next assertion relies on.
  Wait(first);
  Close(first);
  ASSERT_TRUE(fs::is_symlink(fs::symlink_status(link)));
  const Process third = Spawn({"--model", "ps32", "--link", link, "--set", "MW12=3"});
  ASSERT_GT(third.pid, 0);
  const std::string third_port = ReadText(third.out, true);
  // On failure the simulator's stderr is appended, read with a 100 ms per-byte timeout instead of
  // the default 5 s.
  EXPECT_EQ(third_port.rfind("/dev/pts/", 0), 0u) << third_port << ReadText(third.err, false, 100);
  EXPECT_EQ(fs::read_symlink(link).string(), third_port);
  {
    LineClient client(link);
    // The third simulator now answers: MW12=3 gives 00 03, with check 0x17.
    EXPECT_EQ(client.Exchange(ReadRequest(0x02, 0x3018, 0x3019)), (Bytes{0x0C, 0x02, 0x14, 0x02, 0x00, 0x03, 0x17}));
  }
  kill(third.pid, SIGTERM);
  EXPECT_EQ(Wait(third), 0);
  Close(third);
  // SIGTERM makes the third simulator remove the link it took over.
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
}

TEST(TavroSim, SaysWhyTheLinkCannotBeMade) {
  const Folder folder("tavro-sim-nolink-");
  // The "missing" folder is never created, so the link cannot be made and the message must name
  // that folder.
  const std::string link = (folder.path / "missing" / "plc").string();
  const Process process = Spawn({"--model", "ps32", "--link", link});
  ASSERT_GT(process.pid, 0);
  const std::string err = ReadText(process.err, false);
  EXPECT_EQ(Wait(process), 1);
  EXPECT_EQ(err, "tavro-sim: " + link + ": cannot make the link: the folder " + (folder.path / "missing").string() +
                     " does not exist\n");
  Close(process);
}

// A device that cannot be opened: one line, exit code 1, and the capture
// left alone (an earlier file keeps what it held, no new file appears).
TEST(TavroSim, ADeviceThatCannotBeOpenedWritesNoCapture) {
  // One round uses a capture file that already exists and one a path with no file. The first must
  // keep its text and the second must never appear.
  const Folder folder("tavro-sim-nodevice-");
  const std::string earlier = (folder.path / "earlier.pcap").string();
  const std::string fresh = (folder.path / "fresh.pcap").string();
  std::ofstream(earlier) << "an earlier capture";
  for (const std::string& capture : {earlier, fresh}) {
    const Process process = Spawn({"--model", "ps32", "--device", "/dev/nope", "--pcap", capture});
    ASSERT_GT(process.pid, 0);
    const std::string err = ReadText(process.err, false);
    EXPECT_EQ(Wait(process), 1);
    EXPECT_EQ(err.rfind("tavro-sim: /dev/nope: ", 0), 0u) << err;
    // The only newline is the last character, so the message is a single line.
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
    EXPECT_TRUE(ReadText(process.out, false).empty());
    Close(process);
  }
  std::ifstream in(earlier);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), "an earlier capture");
  EXPECT_FALSE(fs::exists(fresh));
}

// --image FILE --save FILE starts from an empty image when FILE is not there
// yet and creates it, as tavro --sim-image does; the next run loads it.
TEST(TavroSim, CreatesTheImageOnFirstUseWithSave) {
  const Folder folder("tavro-sim-image-");
  const std::string image = (folder.path / "plc.img").string();
  // Each run loads the image if it is there, applies its --set and saves on SIGTERM. The first run
  // creates the file with MW12, and the second loads it and adds MW13.
  for (const char* set : {"MW12=0x1234", "MW13=5"}) {
    SCOPED_TRACE(set);
    const Process process = Spawn({"--model", "ps32", "--image", image, "--save", image, "--set", set});
    ASSERT_GT(process.pid, 0);
    const std::string port = ReadText(process.out, true);
    // If no port was printed, up to 100 ms per byte of the simulator's stderr is shown with the
    // failure.
    ASSERT_EQ(port.rfind("/dev/pts/", 0), 0u) << ReadText(process.err, false, 100);
    kill(process.pid, SIGTERM);
    EXPECT_EQ(Wait(process), 0);
    Close(process);
    // After each run the saved file holds all 65536 bytes, not only the words that were set.
    EXPECT_EQ(fs::file_size(image), 65536u);
  }
  // Both runs' values: the second run started from the first one's image.
  const Process process = Spawn({"--model", "ps32", "--image", image});
  ASSERT_GT(process.pid, 0);
  const std::string port = ReadText(process.out, true);
  {
    LineClient client(port);
    // A PS32 read of 0x3018..0x301B returns both words, 12 34 then 00 05. WithCheck appends the
    // XOR of every byte after 0x0C, so the check is not written out by hand.
    EXPECT_EQ(client.Exchange(ReadRequest(0x02, 0x3018, 0x301B)),
              WithCheck({0x0C, 0x02, 0x14, 0x04, 0x12, 0x34, 0x00, 0x05}));
  }
  kill(process.pid, SIGTERM);
  EXPECT_EQ(Wait(process), 0);
  Close(process);
}

TEST(TavroSim, PrintsItsVersion) {
  const Process process = Spawn({"--version"});
  ASSERT_GT(process.pid, 0);
  // TAVRO_VERSION comes from the build, so the expected line follows whatever version is built.
  EXPECT_EQ(ReadText(process.out, false), std::string("tavro-sim ") + TAVRO_VERSION + "\n");
  EXPECT_EQ(Wait(process), 0);
  Close(process);
}

// -v: one line on stderr with what this run uses; the first line on stdout
// stays the port, for scripts.
TEST(TavroSim, VerboseSaysWhatIsInUse) {
  // The pair is opened to get a slave path that exists, which the second row hands to the
  // simulator as --device.
  tavro::line::PtyPair cable = tavro::line::PtyPair::Open(nullptr);
  ASSERT_TRUE(cable.is_open());
  const std::string device = cable.slave_path();
  cable.CloseKeepalive();
  const struct {
    std::vector<std::string> args;
    std::string header;
  } rows[] = {
      {{"--model", "ps306", "-v"},
       ": PS306/PS316 (PLC code 03) on /dev/pts/*, pseudo-terminal (takes any line settings), not paced, "
       "turnaround 0 ms, no faults"},
      {{"--model", "ps32", "--device", device, "-b", "19200", "-P", "even", "-s", "1", "--pace", "19200",
        "--turnaround-ms", "10", "--faults", "no-reply=0.05,badlrc=0.02,seed=7", "-v"},
       ": PS32 (PLC code 02) on " + device +
           ", 19200 8E1, paced at 19200 baud (11-bit characters), turnaround 10 ms, "
           "faults no-reply=0.05,bad-lrc=0.02,seed=7"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.header);
    const Process process = Spawn(row.args);
    ASSERT_GT(process.pid, 0);
    // The header must be the first stderr line, while the first stdout line stays the port.
    const std::string header = ReadText(process.err, true);
    const std::string port = ReadText(process.out, true);
    std::string expected = "tavro-sim " + std::string(TAVRO_VERSION) + row.header;
    const size_t star = expected.find('*');
    // The '*' in the first row stands for the pseudo-terminal's number, taken from the port: with
    // port /dev/pts/7 the expected text reads "on /dev/pts/7,".
    if (star != std::string::npos) expected.replace(star, 1, port.substr(std::string("/dev/pts/").size()));
    EXPECT_EQ(header, expected);
    EXPECT_EQ(port.rfind("/dev/pts/", 0), 0u) << port;
    kill(process.pid, SIGTERM);
    EXPECT_EQ(Wait(process), 0);
    Close(process);
  }
}

// "HH:MM:SS.uuuuuu" at the start of the line of `trace` that holds `bytes`,
// as seconds of the day; -1 when there is none.
double StampOf(const std::string& trace, const std::string& bytes) {
  // Only the first occurrence of `bytes` counts. Its line starts just after the previous newline,
  // or at 0 if there is none. sscanf takes at most nine characters for the seconds, so
  // "13:05:07.250000" gives 13*3600 + 5*60 + 7.25 = 47107.25.
  const size_t at = trace.find(bytes);
  if (at == std::string::npos) return -1;
  const size_t start = trace.rfind('\n', at) == std::string::npos ? 0 : trace.rfind('\n', at) + 1;
  int hours = 0, minutes = 0;
  double seconds = 0;
  if (std::sscanf(trace.c_str() + start, "%2d:%2d:%9lf ", &hours, &minutes, &seconds) != 3) return -1;
  return hours * 3600 + minutes * 60 + seconds;
}

double SecondsApart(double a, double b) {
  // Measures the distance around a 24-hour circle, so that stamps on both sides of midnight stay
  // close: 86399.5 and 0.5 are 1 second apart, not 86399.
  const double apart = std::abs(a - b);
  return std::min(apart, 86400 - apart);
}

// The two traces of one exchange, tavro's and the simulator's, carry the
// same wall-clock time stamps: they can be laid side by side.
TEST(TavroSim, TraceStampsMatchTavros) {
  const Folder folder("tavro-sim-trace-");
  const std::string link = (folder.path / "plc").string();
  const Process sim = Spawn({"--model", "ps306", "--link", link, "--set", "MW12=0x1234", "--trace"});
  ASSERT_GT(sim.pid, 0);
  ASSERT_EQ(ReadText(sim.out, true).rfind("/dev/pts/", 0), 0u);
  // tavro reaches the simulator through its link and writes its trace to stderr.
  const Process tavro = Spawn({"-p", link, "-m", "ps306", "--trace", "read", "MW12"}, TAVRO_CLI_PATH);
  ASSERT_GT(tavro.pid, 0);
  const std::string tavro_trace = ReadText(tavro.err, false);
  EXPECT_EQ(Wait(tavro), 0) << tavro_trace;
  Close(tavro);
  // The simulator's two trace lines are joined so that StampOf can find either telegram in them.
  const std::string sim_trace = ReadText(sim.out, true) + "\n" + ReadText(sim.out, true);
  kill(sim.pid, SIGTERM);
  EXPECT_EQ(Wait(sim), 0);
  Close(sim);

  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // The local time of day in seconds, which every simulator stamp must lie within 60 s of.
  const double clock = local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
  // The request's check is 03^82^40^98^40^99 = 0x80, and the reply's is 0x33.
  for (const char* bytes : {"0C 03 82 40 98 40 99 80", "0C 03 14 02 34 12 33"}) {
    SCOPED_TRACE(bytes);
    const double at_tavro = StampOf(tavro_trace, bytes);
    const double at_sim = StampOf(sim_trace, bytes);
    ASSERT_GE(at_tavro, 0) << tavro_trace;
    ASSERT_GE(at_sim, 0) << sim_trace;
    EXPECT_LE(SecondsApart(at_tavro, at_sim), 5.0) << tavro_trace << sim_trace;
    EXPECT_LE(SecondsApart(at_sim, clock), 60.0) << sim_trace;
  }
}

TEST(TavroSim, DrawsFaultsAtTheGivenRates) {
  // A no-reply rate of 1 leaves every request unanswered, yet each one still counts as a received
  // read request in the summary.
  const Process process = Spawn({"--model", "ps32", "--faults", "no-reply=1"});
  ASSERT_GT(process.pid, 0);
  const std::string port = ReadText(process.out, true);
  {
    LineClient client(port);
    // Each exchange waits first_ms, 1000 ms by default, and then returns nothing.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(client.Exchange(ReadRequest(0x02, 0x3000, 0x3000)), Bytes{});
  }
  kill(process.pid, SIGTERM);
  EXPECT_EQ(Wait(process), 0);
  EXPECT_NE(ReadText(process.err, false).find("3 read requests"), std::string::npos);
  Close(process);
}

TEST(TavroSim, KeepsTheLineTimeAndTurnaroundItIsGiven) {
  const Process process = Spawn({"--model", "ps32", "--pace", "9600", "--turnaround-ms", "40"});
  ASSERT_GT(process.pid, 0);
  const std::string port = ReadText(process.out, true);
  {
    LineClient client(port);
    // The clock starts before the request goes out, so the measured time covers both directions:
    // 15 * 11 * 1000 / 9600 = 17.19 ms of line time plus 40 ms, at least 57.19 ms.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client.Exchange(ReadRequest(0x02, 0x3000, 0x3001)).size(), 7u);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    // 15 characters of 11 bits at 9600 baud, and the turnaround.
    EXPECT_GE(ms, 15 * 11 * 1000.0 / 9600 + 40);
  }
  kill(process.pid, SIGTERM);
  EXPECT_EQ(Wait(process), 0);
  Close(process);
}

}  // namespace
}  // namespace tavro::test
