// The Win32 serial layer under Wine: serial_probe.exe opens COM5, which Wine
// maps onto a pseudo-terminal whose other end this test holds.
//
// A pseudo-terminal is not a UART, and Wine is not Windows. Data bits and
// parity need a UART: they run where TAVRO_WINE_UART names one (the QEMU
// guest of make test-windows does). What Wine cannot show at all is skipped,
// saying why; the Linux serial layer's tests cover the same effects on Linux.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "line/pty.h"
#include "wine_test.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string Hex(const std::vector<uint8_t>& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t byte : bytes) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 15];
  }
  return text;
}

std::vector<uint8_t> AllByteValues() {
  std::vector<uint8_t> bytes(256);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
  return bytes;
}

class WineSerialLayer : public WineTest {
 protected:
  void SetUp() override {
    WineTest::SetUp();
    if (prefix_ == nullptr) return;
    std::string error;
    pair_ = tavro::line::PtyPair::Open(&error);
    ASSERT_TRUE(pair_.is_open()) << error;
    ASSERT_TRUE(prefix_->MapPort(pair_.slave_path(), &error)) << error;
    ASSERT_TRUE(probe_.Start(*prefix_, tavro::wine::ThisRun().exe_form + "/serial_probe.exe", &error)) << error;
  }

  void TearDown() override {
    if (prefix_ != nullptr) probe_.Finish();
  }

  // Bytes written on the master side reach the slave's input queue a moment
  // later; a purge asked for before then would find nothing waiting.
  void WaitQueued(int count) {
    const int slave = ::open(pair_.slave_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(slave, 0);
    int queued = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (::ioctl(slave, TIOCINQ, &queued) == 0 && queued < count && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::close(slave);
    ASSERT_EQ(queued, count);
  }

  std::string Ask(const std::string& line, int timeout_ms = 20000) {
    return probe_.Ask(line, timeout_ms).value_or("<no answer to '" + line + "'>");
  }
  std::string NextLine() { return probe_.NextLine().value_or("<no line>"); }

  void Open(const std::string& settings = "") { ASSERT_EQ(Ask("open COM5" + settings), "open 0"); }

  void PeerWrite(const std::vector<uint8_t>& bytes) {
    ASSERT_EQ(::write(pair_.master(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  // What reached the other end within `timeout_ms`, up to `count` bytes.
  std::vector<uint8_t> PeerRead(size_t count, int timeout_ms = 2000) {
    std::vector<uint8_t> bytes;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (bytes.size() < count && Clock::now() < deadline) {
      pollfd entry{pair_.master(), POLLIN, 0};
      if (::poll(&entry, 1, 50) <= 0) continue;
      uint8_t buffer[512];
      const ssize_t n = ::read(pair_.master(), buffer, std::min(sizeof buffer, count - bytes.size()));
      if (n > 0) bytes.insert(bytes.end(), buffer, buffer + n);
    }
    return bytes;
  }

  // The line as Wine left it: the terminal settings of the slave side,
  // which termios calls on the master side report.
  termios Line() {
    termios settings{};
    EXPECT_EQ(::tcgetattr(pair_.master(), &settings), 0);
    return settings;
  }

  tavro::line::PtyPair pair_;
  tavro::wine::Dialogue probe_;
};

struct LineCase {
  const char* settings;  // " BAUD DATA STOP PARITY LINECONTROL"
  speed_t speed;
  bool two_stop_bits;
  bool rts_handshake;
};

TEST_F(WineSerialLayer, ConfiguresTheLineFromTheSettings) {
  const LineCase cases[] = {
      {" 9600 8 2 0 0303", B9600, true, false},
      {" 19200 8 0 0 0000", B19200, false, false},
      {" 4800 8 2 0 1000", B4800, true, true},
      // DTR handshake and DTR/RTS on or off act on modem lines, which a
      // pseudo-terminal does not have.
      {" 2400 8 0 0 8000", B2400, false, false},
  };
  for (const LineCase& row : cases) {
    SCOPED_TRACE(row.settings);
    Open(row.settings);
    const termios line = Line();
    EXPECT_EQ(cfgetospeed(&line), row.speed);
    EXPECT_EQ((line.c_cflag & CSTOPB) != 0, row.two_stop_bits);
    EXPECT_EQ((line.c_cflag & CRTSCTS) != 0, row.rts_handshake);
    EXPECT_EQ(line.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_NE(line.c_cflag & CREAD, 0u);
    // Binary: nothing translated, swallowed or echoed, no XON/XOFF.
    EXPECT_EQ(line.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(line.c_oflag & OPOST, 0u);
    EXPECT_EQ(line.c_iflag & (IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP), 0u);
    EXPECT_EQ(Ask("close"), "close 0");
  }
}

// A UART this test may open besides the pseudo-terminals: the QEMU guest of
// tests/windows/run-win32.sh names a spare 8250 of its own here.
const char* SpareUart() {
  const char* path = std::getenv("TAVRO_WINE_UART");
  return path != nullptr && *path != '\0' ? path : nullptr;
}

struct FrameCase {
  const char* settings;  // " BAUD DATA STOP PARITY LINECONTROL"
  tcflag_t size;
  tcflag_t parity;  // PARENB, PARODD, CMSPAR as Linux keeps them
};

TEST_F(WineSerialLayer, DataBitsAndParityReachAUart) {
  const char* uart = SpareUart();
  if (uart == nullptr) {
    GTEST_SKIP() << "a pseudo-terminal always carries 8 bits without parity, and Wine fails a repeated "
                    "SetCommState with parity there (error 87): this needs a UART (TAVRO_WINE_UART, which the QEMU "
                    "guest of make test-windows sets); the settings are tested on Linux";
  }
  std::string error;
  ASSERT_TRUE(prefix_->MapPort(uart, &error)) << error;
  const FrameCase cases[] = {
      {" 9600 7 2 2 0303", CS7, PARENB},
      {" 9600 8 0 1 0303", CS8, PARENB | PARODD},
      {" 19200 7 0 3 0303", CS7, PARENB | PARODD | CMSPAR},  // mark
      {" 19200 8 0 4 0303", CS8, PARENB | CMSPAR},           // space
      {" 4800 8 2 0 0303", CS8, 0},
  };
  for (const FrameCase& row : cases) {
    SCOPED_TRACE(row.settings);
    Open(row.settings);
    // Every open of a tty shares its settings: this one sees Wine's.
    const int fd = ::open(uart, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0) << uart;
    termios line{};
    EXPECT_EQ(::tcgetattr(fd, &line), 0);
    ::close(fd);
    EXPECT_EQ(line.c_cflag & CSIZE, row.size);
    EXPECT_EQ(line.c_cflag & (PARENB | PARODD | CMSPAR), row.parity);
    // Parity errors are neither marked nor dropped: the byte goes on unchanged.
    EXPECT_EQ(line.c_iflag & (PARMRK | IGNPAR | ISTRIP), 0u);
    EXPECT_EQ(Ask("close"), "close 0");
  }
}

TEST_F(WineSerialLayer, ExclusiveOpenNeedsWindows) {
  GTEST_SKIP() << "Wine checks share modes on files only, not on character devices: it opens a UART or a "
                  "pseudo-terminal again while it is open, share mode 0 notwithstanding; the exclusive open is "
                  "tested on Linux";
}

// Wine has no RTS_CONTROL_TOGGLE and fails SetCommState for it. That the
// toggle then works on the line only Windows can show; here the refusal
// shows that the layer asked for it, and that a refused setting closes the
// port again.
TEST_F(WineSerialLayer, RtsToggleIsAskedForAndARefusedSettingClosesThePort) {
  EXPECT_EQ(Ask("open COM5 9600 8 2 0 2000"), "open 5");
  EXPECT_EQ(Ask("close"), "close 7");  // nothing was left open
  // The RTS handshake wins over the toggle.
  Open(" 9600 8 2 0 3000");
  EXPECT_NE(Line().c_cflag & CRTSCTS, 0u);
  EXPECT_EQ(Ask("close"), "close 0");
}

TEST_F(WineSerialLayer, ReadTimeoutIsKeptInThePort) {
  Open();
  EXPECT_EQ(Ask("timeout 100"), "timeout 100");  // 1000 ms right after the open
  EXPECT_EQ(Ask("timeout 20"), "timeout 100");
  EXPECT_EQ(Ask("timeout 20"), "timeout 20");
  // A negative time-out is the longest one, still readable as a 10 ms count.
  EXPECT_EQ(Ask("timeout -1"), "timeout 20");
  EXPECT_EQ(Ask("timeout 5"), "timeout 214748364");
}

TEST_F(WineSerialLayer, BytesPassUnchangedBothWays) {
  Open();
  EXPECT_EQ(Ask("write " + Hex(AllByteValues())), "write 0 256");
  EXPECT_EQ(Hex(PeerRead(256)), Hex(AllByteValues()));
  PeerWrite(AllByteValues());
  EXPECT_EQ(Ask("read 256"), "read 0 256 " + Hex(AllByteValues()));
}

struct ReadCase {
  const char* timeout;  // 10 ms units
  std::vector<uint8_t> at_once;
  std::vector<uint8_t> later;  // sent after 150 ms
  int count;
  const char* answer;
  double min_seconds;
};

TEST_F(WineSerialLayer, ReadsCollectAReplyInPartsAndFailWhenOneReadGetsNothing) {
  const ReadCase cases[] = {
      {"50", {1, 2, 3}, {4, 5, 6, 7, 8}, 8, "read 0 8 0102030405060708", 0.1},
      // The first read ends at the time-out with 3 bytes, the second with none.
      {"20", {1, 2, 3}, {}, 8, "read 7 3 010203", 0.35},
      {"20", {}, {}, 4, "read 7 0 ", 0.15},
      // No limit: the read waits for the bytes however long they take.
      {"0", {}, {10, 11}, 2, "read 0 2 0a0b", 0.1},
  };
  Open();
  for (const ReadCase& row : cases) {
    SCOPED_TRACE(std::string("time-out ") + row.timeout + ", answer " + row.answer);
    Ask(std::string("timeout ") + row.timeout);
    if (!row.at_once.empty()) PeerWrite(row.at_once);
    std::thread later;
    if (!row.later.empty()) {
      later = std::thread([this, &row] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        PeerWrite(row.later);
      });
    }
    const auto start = Clock::now();
    EXPECT_EQ(Ask("read " + std::to_string(row.count)), row.answer);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (later.joinable()) later.join();
    EXPECT_GE(seconds, row.min_seconds);
    EXPECT_LT(seconds, 10.0);
  }
}

TEST_F(WineSerialLayer, PurgeDrainsWaitingInputAndRestoresTheTimeout) {
  Open();
  Ask("timeout 30");
  PeerWrite(std::vector<uint8_t>(1100, 0x55));
  WaitQueued(1100);
  EXPECT_EQ(Ask("purge"), "purge");
  EXPECT_EQ(Ask("timeout 30"), "timeout 30");
  EXPECT_EQ(Ask("read 1"), "read 7 0 ");  // all 1100 bytes went
}

TEST_F(WineSerialLayer, PurgeOfAnEmptyLineReadsNothing) {
  Open();
  // Without a limit, a read here would never return.
  Ask("timeout 0");
  EXPECT_EQ(Ask("purge"), "purge");
  EXPECT_EQ(Ask("timeout 0"), "timeout 0");
}

TEST_F(WineSerialLayer, PurgeWithoutALimitLeavesFiftyMilliseconds) {
  Open();
  Ask("timeout 0");
  PeerWrite({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  WaitQueued(10);
  EXPECT_EQ(Ask("purge"), "purge");
  EXPECT_EQ(Ask("timeout 0"), "timeout 5");
}

TEST_F(WineSerialLayer, StaleInputIsDiscardedAtOnce) {
  Open();
  // Without a limit, a read here would never return.
  Ask("timeout 0");
  EXPECT_EQ(Ask("discard"), "discard");
  PeerWrite({0x06, 0x0C, 0x02, 0x14});
  WaitQueued(4);
  EXPECT_EQ(Ask("discard"), "discard");
  EXPECT_EQ(Ask("timeout 10"), "timeout 0");  // the time-out was not touched
  EXPECT_EQ(Ask("read 1"), "read 7 0 ");
}

TEST_F(WineSerialLayer, OpenComLogsTheHandleItReturns) {
  const std::string logged = Ask("opencom COM5");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(logged, match, std::regex(R"(\[8\] TAVRO> OpenCom\(\) exited OK, file handle (\d+))")))
      << logged;
  EXPECT_NE(match[1].str(), "0");
  EXPECT_EQ(NextLine(), "opencom OK " + match[1].str());
  EXPECT_EQ(Ask("close"), "close 0");
  EXPECT_EQ(Ask("close"), "close 7");  // nothing open any more

  EXPECT_EQ(Ask("opencom COM6"), "[32] TAVRO> OpenCom() exited with error");
  EXPECT_EQ(NextLine(), "opencom null");
  EXPECT_EQ(Ask("open NOSUCHPORT"), "open 1");
}

TEST_F(WineSerialLayer, APortClosedCanBeOpenedAgain) {
  Open();
  EXPECT_EQ(Ask("write 0c0182300a"), "write 0 5");
  EXPECT_EQ(Hex(PeerRead(5)), "0c0182300a");
  EXPECT_EQ(Ask("close"), "close 0");
  Open();
  PeerWrite({0x42});
  EXPECT_EQ(Ask("read 1"), "read 0 1 42");
}

}  // namespace
