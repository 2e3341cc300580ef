// Devices opened by the tools, on the slave side of pseudo-terminals.
#include "line/device.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "line/pty.h"

namespace tavro::line {
namespace {

// Closes the descriptor when it goes out of scope, so every row and test releases its device. An
// fd of -1, as left by a failed open, means there is nothing to close.
struct Opened {
  int fd = -1;
  std::string error;
  ~Opened() {
    if (fd >= 0) ::close(fd);
  }
};

// OpenDevice returns the descriptor and writes its reason into opened.error when it fails.
void Open(const std::string& path, const SerialSettings& settings, Opened& opened) {
  opened.fd = OpenDevice(path, settings, opened.error);
}

// Both tools take the parity as mbpoll's letter or as its name, and write it
// as the letter ("9600 8E1").
TEST(Parity, LettersAndNamesInAnyCase) {
  // Only a whole letter or a whole name is accepted, in any case. Prefixes such as "ev", names
  // with trailing characters such as "nonE1", unknown letters and the empty text all give no
  // parity.
  const struct {
    const char* text;
    std::optional<Parity> parity;
  } rows[] = {
      {"N", Parity::kNone},    {"e", Parity::kEven},      {"O", Parity::kOdd},     {"M", Parity::kMark},
      {"s", Parity::kSpace},   {"none", Parity::kNone},   {"Even", Parity::kEven}, {"ODD", Parity::kOdd},
      {"mark", Parity::kMark}, {"space", Parity::kSpace}, {"X", std::nullopt},     {"", std::nullopt},
      {"ev", std::nullopt},    {"nonE1", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(host::ParityNamed(row.text), row.parity);
  }
  // The text is the rate, the data bits, the parity as an upper-case letter and the number of stop
  // bits.
  EXPECT_EQ(host::SettingsText({9600, 8, StopBits::kTwo, Parity::kNone}), "9600 8N2");
  EXPECT_EQ(host::SettingsText({19200, 7, StopBits::kOne, Parity::kEven}), "19200 7E1");
  EXPECT_EQ(host::SettingsText({300, 8, StopBits::kOne, Parity::kSpace}), "300 8S1");
}

// What a character costs on the line: the simulator paces by it.
TEST(BitsPerCharacter, CountStartDataParityAndStopBits) {
  // A character is one start bit plus the data bits, one parity bit unless parity is none, and the
  // stop bits. For example, 8 data bits, odd parity and two stop bits give 1 + 8 + 1 + 2 = 12, and
  // 5 data bits, no parity and one stop bit give 7.
  struct Row {
    SerialSettings settings;
    int bits;
  } rows[] = {
      {{9600, 8, StopBits::kTwo, Parity::kNone}, 11}, {{9600, 8, StopBits::kOne, Parity::kNone}, 10},
      {{9600, 8, StopBits::kOne, Parity::kEven}, 11}, {{9600, 7, StopBits::kTwo, Parity::kMark}, 11},
      {{9600, 8, StopBits::kTwo, Parity::kOdd}, 12},  {{9600, 5, StopBits::kOne, Parity::kNone}, 7},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.bits);
    EXPECT_EQ(host::BitsPerCharacter(row.settings), row.bits);
  }
}

TEST(OpenDevice, SetsUpARawLineWithTheRateAndStopBits) {
  struct Row {
    SerialSettings settings;
    bool two_stop_bits;
    speed_t speed;
  } rows[] = {
      {{9600, 8, StopBits::kTwo, Parity::kNone}, true, B9600},
      {{19200, 8, StopBits::kOne, Parity::kEven}, false, B19200},
      {{115200, 7, StopBits::kTwo, Parity::kOdd}, true, B115200},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.settings.baud);
    // Each row gets its own pseudo-terminal pair, so settings left by an earlier row cannot
    // satisfy a later one.
    PtyPair pty = PtyPair::Open(nullptr);
    ASSERT_TRUE(pty.is_open());
    Opened device;
    Open(pty.slave_path(), row.settings, device);
    ASSERT_GE(device.fd, 0) << device.error;
    termios t{};
    ASSERT_EQ(tcgetattr(device.fd, &t), 0);
    EXPECT_EQ((t.c_cflag & CSTOPB) != 0, row.two_stop_bits);
    EXPECT_EQ(cfgetospeed(&t), row.speed);
    // A raw line needs several things: no canonical input, echo or signal characters; no output
    // processing; no software flow control, CR translation or bit stripping; and no hardware flow
    // control. The descriptor must also be non-blocking and close-on-exec.
    EXPECT_FALSE(t.c_lflag & (ICANON | ECHO | ISIG));
    EXPECT_FALSE(t.c_oflag & OPOST);
    EXPECT_FALSE(t.c_iflag & (IXON | IXOFF | IXANY | ICRNL | ISTRIP));
    EXPECT_FALSE(t.c_cflag & CRTSCTS);
    EXPECT_TRUE(fcntl(device.fd, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(device.fd, F_GETFD) & FD_CLOEXEC);
  }
}

TEST(OpenDevice, TakesARateWithoutAStandardConstant) {
  PtyPair pty = PtyPair::Open(nullptr);
  ASSERT_TRUE(pty.is_open());
  Opened device;
  // 12345 has no B-constant, yet the open must still succeed.
  Open(pty.slave_path(), {12345, 8, StopBits::kTwo, Parity::kNone}, device);
  EXPECT_GE(device.fd, 0) << device.error;
}

TEST(OpenDevice, SaysWhyItCannot) {
  PtyPair pty = PtyPair::Open(nullptr);
  ASSERT_TRUE(pty.is_open());
  Opened first;
  // The first open keeps the slave busy, so the first row's second open of the same path is
  // refused.
  Open(pty.slave_path(), {}, first);
  ASSERT_GE(first.fd, 0) << first.error;

  struct Row {
    std::string path;
    uint32_t baud;
    const char* says;
  } rows[] = {
      // The exclusive flag turns a second open away before the lock can,
      // unless the test runs as root, who passes the flag by.
      {pty.slave_path(), 9600, geteuid() == 0 ? "in use by another program" : "Device or resource busy"},
      {"/dev/null", 9600, "not a serial device"},
      {"/nonexistent/ttyS9", 9600, "No such file or directory"},
      {"/dev/null", 0, "unsupported baud rate 0"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    Opened device;
    // Only the rate differs from the default settings. Both /dev/null rows give different
    // messages, so a zero rate is reported before the path is found not to be a serial device.
    SerialSettings settings;
    settings.baud = row.baud;
    Open(row.path, settings, device);
    // Every failure leaves fd at -1, and the reason text is compared exactly.
    EXPECT_EQ(device.fd, -1);
    EXPECT_EQ(device.error, row.says);
  }
}

}  // namespace
}  // namespace tavro::line
