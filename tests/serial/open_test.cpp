// Opening, configuring and closing ports on real pseudo-terminals.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "pty_line.h"
#include "serial/custom_baud_linux.h"
#include "testsupport/in_child.h"
#include "testsupport/module_fixture.h"

namespace tavro::test {
namespace {

using namespace tavro::serial;

int OpenDescriptorCount() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (readdir(dir) != nullptr) ++count;
  closedir(dir);
  return count;
}

// The name a host would put into PortConfig: "pts/N" fits the 11 characters.
std::string PortName(const std::string& slave_path) { return slave_path.substr(std::strlen("/dev/")); }

PortConfig Config(const std::string& name, LineControl control = 0x0303) {
  PortConfig config{};
  name.copy(config.name, sizeof config.name - 1);
  config.settings = LineSettings{9600, 8, 2, 0};
  config.line_control = control;
  return config;
}

TEST(OpenCom, LogsTheDescriptorOfTheOpenPort) {
  line::PtyPair pty = line::PtyPair::Open(nullptr);
  ASSERT_TRUE(pty.is_open());
  LogCapture log;
  KovPort port = OpenCom(Config(PortName(pty.slave_path())));
  ASSERT_TRUE(IsOpen(port));
  const int fd = static_cast<int>(HandleNumber(port));
  EXPECT_EQ(port.timeout_ms, kOpenReadTimeoutMs);
  EXPECT_STREQ(ttyname(fd), pty.slave_path().c_str());
  EXPECT_EQ(log.lines(), (std::vector<LogLine>{{8, "TAVRO> OpenCom() exited OK, file handle " + std::to_string(fd)}}));
  EXPECT_EQ(ClosePort(port), kOk);
}

TEST(OpenCom, LogsOneLineAtOutcomeLevelWhenThePortCannotBeOpened) {
  PtyLine holder;  // a port that is already open
  ASSERT_EQ(holder.open_status, kOk);
  for (const std::string& name : {std::string("nosuchtty"), PortName(holder.path())}) {
    SCOPED_TRACE(name);
    LogCapture log;
    const KovPort port = OpenCom(Config(name));
    EXPECT_EQ(port.handle, 0u);
    EXPECT_EQ(log.lines(), (std::vector<LogLine>{{32, "TAVRO> OpenCom() exited with error"}}));
  }
}

TEST(OpenCom, ReadsNoFurtherThanTheNameField) {
  PortConfig config = Config("x");
  std::memset(config.name, 'y', sizeof config.name);  // no terminator
  LogCapture log;
  EXPECT_EQ(OpenCom(config).handle, 0u);
  EXPECT_EQ(log.lines(), (std::vector<LogLine>{{32, "TAVRO> OpenCom() exited with error"}}));
}

struct FailedOpenRow {
  const char* name;
  std::string path;
  LineSettings settings;
  int32_t status;
};

TEST(OpenPort, EveryFailureLeavesNothingOpen) {
  PtyLine held;
  ASSERT_EQ(held.open_status, kOk);
  line::PtyPair free_pty = line::PtyPair::Open(nullptr);
  ASSERT_TRUE(free_pty.is_open());
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("tavro-open-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string plain_file = (dir / "not-a-port").string();
  std::ofstream(plain_file) << "x";
  const std::string missing = (dir / "missing").string();

  const FailedOpenRow rows[] = {
      {"no such device", missing, {9600, 8, 2, 0}, kOpenFailed},
      {"already open", held.path(), {9600, 8, 2, 0}, kOpenFailed},
      {"empty name", "", {9600, 8, 2, 0}, kOpenFailed},
      {"a plain file", plain_file, {9600, 8, 2, 0}, kGetConfigFailed},
      {"not a terminal", "/dev/null", {9600, 8, 2, 0}, kGetConfigFailed},
      {"9 data bits", free_pty.slave_path(), {9600, 9, 2, 0}, kSetConfigFailed},
      {"baud 0", free_pty.slave_path(), {0, 8, 2, 0}, kSetConfigFailed},
      {"parity code 7", free_pty.slave_path(), {9600, 8, 2, 7}, kSetConfigFailed},
  };
  for (const FailedOpenRow& row : rows) {
    SCOPED_TRACE(row.name);
    const int before = OpenDescriptorCount();
    KovPort port{99, 99, 0};
    EXPECT_EQ(OpenPort(row.path.c_str(), row.settings, 0x0303, port), row.status);
    EXPECT_EQ(port.handle, 0u);
    EXPECT_EQ(OpenDescriptorCount(), before);
  }
  EXPECT_FALSE(std::filesystem::exists(missing)) << "an open never creates a device";
  // The refused settings released the pseudo-terminal's lock as well.
  KovPort port = kNoPort;
  EXPECT_EQ(OpenPort(free_pty.slave_path().c_str(), {9600, 8, 2, 0}, 0x0303, port), kOk);
  ClosePort(port);
  std::filesystem::remove_all(dir);
}

TEST(OpenPort, NamesWithoutLeadingSlashAreDevicesUnderDev) {
  line::PtyPair pty = line::PtyPair::Open(nullptr);
  KovPort port = kNoPort;
  ASSERT_EQ(OpenPort(PortName(pty.slave_path()).c_str(), {9600, 8, 2, 0}, 0x0303, port), kOk);
  EXPECT_STREQ(ttyname(static_cast<int>(HandleNumber(port))), pty.slave_path().c_str());
  ClosePort(port);
}

TEST(OpenPort, SecondOpenInTheSameProcessIsRefusedUntilTheFirstCloses) {
  PtyLine first;
  ASSERT_EQ(first.open_status, kOk);
  KovPort second = kNoPort;
  EXPECT_EQ(OpenPort(first.path().c_str(), {9600, 8, 2, 0}, 0x0303, second), kOpenFailed);
  ASSERT_EQ(ClosePort(first.port), kOk);
  first.port = kNoPort;
  EXPECT_EQ(OpenPort(first.path().c_str(), {9600, 8, 2, 0}, 0x0303, second), kOk);
  EXPECT_EQ(ClosePort(second), kOk);
}

TEST(OpenPort, AnotherProcessCannotOpenAHeldPort) {
  PtyLine held;
  ASSERT_EQ(held.open_status, kOk);
  const std::string path = held.path();
  EXPECT_EQ(InChild([&] {
              KovPort port = kNoPort;
              return static_cast<int>(OpenPort(path.c_str(), {9600, 8, 2, 0}, 0x0303, port));
            }),
            kOpenFailed);
}

// The exclusive flag of the terminal stops a program that takes no lock, as
// long as it is not root (root passes it by). As root the check runs in a
// child that gives up root first.
TEST(OpenPort, ExclusiveFlagStopsPlainOpensAndIsClearedOnClose) {
  enum : int { kPassed = 0, kNoUser = 10, kNoPty, kOpenFailed_, kPlainOpenAllowed, kCloseFailed, kPlainOpenRefused };
  const int result = InChild([]() -> int {
    if (geteuid() == 0) {
      if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) return kNoUser;
    }
    line::PtyPair pty = line::PtyPair::Open(nullptr);
    if (!pty.is_open()) return kNoPty;
    KovPort port = kNoPort;
    if (OpenPort(pty.slave_path().c_str(), {9600, 8, 2, 0}, 0x0303, port) != kOk) return kOpenFailed_;
    const int plain = ::open(pty.slave_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (plain >= 0 || errno != EBUSY) return kPlainOpenAllowed;
    // The pseudo-terminal stays open through its keep-alive descriptor; the
    // flag must not outlive the port.
    if (ClosePort(port) != kOk) return kCloseFailed;
    const int again = ::open(pty.slave_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (again < 0) return kPlainOpenRefused;
    ::close(again);
    return kPassed;
  });
  if (result == kNoUser) GTEST_SKIP() << "cannot drop root here";
  EXPECT_EQ(result, kPassed);
}

TEST(OpenPort, ConfiguresARawLineWithTheStopBitsAndRate) {
  struct Row {
    LineSettings settings;
    bool two_stop_bits;
    speed_t speed;
  } rows[] = {
      {{9600, 8, 2, 0}, true, B9600},
      {{19200, 8, 0, 0}, false, B19200},
      {{1200, 7, 2, 2}, true, B1200},  // the pseudo-terminal keeps 8 bits, no parity
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.settings.baud);
    PtyLine line(row.settings);
    ASSERT_EQ(line.open_status, kOk);
    termios t{};
    ASSERT_EQ(tcgetattr(line.fd(), &t), 0);
    EXPECT_EQ((t.c_cflag & CSTOPB) != 0, row.two_stop_bits);
    EXPECT_EQ(cfgetospeed(&t), row.speed);
    EXPECT_FALSE(t.c_lflag & (ICANON | ECHO | ISIG));
    EXPECT_FALSE(t.c_oflag & OPOST);
    EXPECT_FALSE(t.c_iflag & (IXON | IXOFF | ICRNL | ISTRIP));
    EXPECT_FALSE(t.c_iflag & (INPCK | IGNPAR | PARMRK)) << "bytes with a parity error pass unchanged";
    EXPECT_TRUE(fcntl(line.fd(), F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(line.fd(), F_GETFD) & FD_CLOEXEC);
  }
}

TEST(OpenPort, SetsARateWithoutStandardConstant) {
  PtyLine line({12345, 8, 2, 0});
  ASSERT_EQ(line.open_status, kOk);
  uint32_t baud = 0;
  ASSERT_TRUE(ReadBaud(line.fd(), baud));
  EXPECT_EQ(baud, 12345u);
}

TEST(OpenPort, LineControlDoesNotApplyWithoutModemLines) {
  for (int control : {0x0303, 0x0000, 0x8000, 0x2000, 0x1000, 0x8202}) {
    SCOPED_TRACE(control);
    PtyLine line({9600, 8, 2, 0}, static_cast<LineControl>(control));
    EXPECT_EQ(line.open_status, kOk);
  }
}

TEST(ClosePort, ReleasesTheDescriptor) {
  PtyLine line;
  ASSERT_EQ(line.open_status, kOk);
  const int fd = line.fd();
  EXPECT_EQ(ClosePort(line.port), kOk);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
  line.port = kNoPort;
  EXPECT_EQ(ClosePort(kNoPort), kIoFailed);
}

TEST(SetReadTimeout, ReturnsThePreviousTimeOutInTensOfMilliseconds) {
  PtyLine line;
  ASSERT_EQ(line.open_status, kOk);
  struct Step {
    int32_t timeout;
    int32_t returns;
    int32_t then_ms;
  } steps[] = {
      {100, 100, 1000},                             // already 1000 ms after the open: nothing changes
      {20, 100, 200},   {20, 20, 200}, {0, 20, 0},  // no limit
      {7, 0, 70},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.timeout);
    EXPECT_EQ(SetReadTimeout(line.port, step.timeout), step.returns);
    EXPECT_EQ(line.port.timeout_ms, step.then_ms);
  }
  line.port.timeout_ms = 1005;
  EXPECT_EQ(SetReadTimeout(line.port, 50), 100);
  KovPort none = kNoPort;
  EXPECT_EQ(SetReadTimeout(none, 50), 0);
  EXPECT_EQ(none.timeout_ms, 0);
}

}  // namespace
}  // namespace tavro::test
