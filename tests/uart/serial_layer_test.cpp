// The serial layer's routines called directly on the guest's 8250 UART, for
// what a pseudo-terminal cannot show: the frame and rate the chip was
// programmed with, the modem-control outputs, RS-485 refused by the driver,
// the exclusive open against another program, purges and time-outs with a
// real driver's input queue.
#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <asm/termios.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <linux/serial.h>
#include <sys/syscall.h>
#include <tavro/kov.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "line/telegram.h"
#include "plc_setup.h"
#include "serial/custom_baud_linux.h"
#include "serial/serial.h"
#include "testsupport/in_child.h"
#include "uart_chip.h"

// <asm/termbits.h> (for the kernel's termios2) and the C library's
// <termios.h> cannot meet in one file; these are the calls needed here.
extern "C" int ioctl(int fd, unsigned long request, ...) noexcept;

namespace tavro::uart {
namespace {

using namespace tavro::serial;
using test::InChild;
using Clock = std::chrono::steady_clock;

constexpr LineSettings kDefault{9600, 8, 2, 0};

int Descriptor(const KovPort& port) { return static_cast<int>(HandleNumber(port)); }

// A port opened by the layer, closed at the end of the scope.
struct OpenedPort {
  KovPort port = kNoPort;
  int32_t status;
  explicit OpenedPort(LineSettings settings = kDefault, LineControl control = KOV_DTR_ON | KOV_RTS_ON)
      : status(OpenPort(kPortPath, settings, control, port)) {}
  ~OpenedPort() {
    if (IsOpen(port)) ClosePort(port);
  }
  OpenedPort(const OpenedPort&) = delete;
  OpenedPort& operator=(const OpenedPort&) = delete;
  int fd() const { return Descriptor(port); }
};

// True when nobody holds the port: the layer can open it again.
bool PortFree() {
  OpenedPort probe;
  return probe.status == kOk;
}

termios2 Termios(int fd) {
  termios2 t{};
  EXPECT_EQ(ioctl(fd, TCGETS2, &t), 0) << std::strerror(errno);
  return t;
}

// The kernel keeps a serial port's termios from one open to the next: this
// leaves it as a terminal program might, in text mode with XON/XOFF, the RTS
// handshake, and DTR and RTS kept up after the close.
void LeavePortCooked() {
  const int fd = ::open(kPortPath, O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  termios2 t = Termios(fd);
  t.c_cflag &= ~static_cast<tcflag_t>(HUPCL);
  t.c_cflag |= CRTSCTS;
  t.c_iflag |= IXON | IXOFF | ICRNL | INLCR | ISTRIP | PARMRK;
  t.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
  t.c_oflag |= OPOST | ONLCR;
  EXPECT_EQ(ioctl(fd, TCSETS2, &t), 0) << std::strerror(errno);
  ::close(fd);
}

// ---------------------------------------------------------------------------
// Frames: every data-bits, parity and stop-bits code.

struct FrameRow {
  uint16_t data_bits;
  uint16_t parity;
  uint16_t stop_bits;
};

// What the line can carry: 5 to 8 data bits, the five parities, one stop
// bit, one and a half only with five data bits, two only with more. Only the
// low byte of each code counts.
bool Carried(const FrameRow& row) {
  const int data = row.data_bits & 0xFF;
  const int parity = row.parity & 0xFF;
  const int stop = row.stop_bits & 0xFF;
  if (data < 5 || data > 8 || parity > 4) return false;
  return stop == 0 || (stop == 1 && data == 5) || (stop == 2 && data != 5);
}

std::vector<FrameRow> FrameRows() {
  std::vector<FrameRow> rows;
  for (uint16_t data = 4; data <= 9; ++data) {
    for (uint16_t parity = 0; parity <= 5; ++parity) {
      for (uint16_t stop = 0; stop <= 3; ++stop) rows.push_back({data, parity, stop});
    }
  }
  // High bytes are ignored.
  rows.push_back({0x0107, 0x0102, 0x0100});
  rows.push_back({0xFF05, 0x2001, 0xFF01});
  rows.push_back({0x0208, 0x0300, 0x4002});
  return rows;
}

void PrintTo(const FrameRow& row, std::ostream* out) {
  *out << "data bits " << row.data_bits << ", parity " << row.parity << ", stop bits " << row.stop_bits;
}

std::string FrameName(const testing::TestParamInfo<FrameRow>& info) {
  char name[64];
  std::snprintf(name, sizeof name, "data%X_parity%X_stop%X", info.param.data_bits, info.param.parity,
                info.param.stop_bits);
  return name;
}

class Frame : public testing::TestWithParam<FrameRow> {};

TEST_P(Frame, IsProgrammedIntoTheChipOrRefused) {
  const FrameRow row = GetParam();
  const UartChip& chip = LineChip();
  OpenedPort tty({9600, row.data_bits, row.stop_bits, row.parity});
  if (!Carried(row)) {
    EXPECT_EQ(tty.status, kSetConfigFailed);
    EXPECT_FALSE(IsOpen(tty.port));
    EXPECT_TRUE(PortFree()) << "a refused open left the port open";
    return;
  }
  ASSERT_EQ(tty.status, kOk);
  const int data = row.data_bits & 0xFF;
  const int parity = row.parity & 0xFF;
  const bool stop_flag = (row.stop_bits & 0xFF) != 0;
  const bool odd = parity == 1 || parity == 3;  // mark sends the odd flag with stick parity
  const bool stick = parity == 3 || parity == 4;

  // termios as the kernel kept it.
  const termios2 t = Termios(tty.fd());
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(data == 5 ? CS5 : data == 6 ? CS6 : data == 7 ? CS7 : CS8));
  EXPECT_EQ((t.c_cflag & CSTOPB) != 0, stop_flag);
  EXPECT_EQ((t.c_cflag & PARENB) != 0, parity != 0);
  if (parity != 0) {
    EXPECT_EQ((t.c_cflag & PARODD) != 0, odd);
    EXPECT_EQ((t.c_cflag & CMSPAR) != 0, stick);
  }
  // Linux could only replace, drop or mark a byte with a parity error; the
  // driver wants it passed unchanged to the block check.
  EXPECT_EQ(t.c_iflag & (INPCK | IGNPAR | PARMRK), 0u) << "a byte with a parity error must pass unchanged";

  // The chip's line-control register.
  const UartRegisters chip_now = chip.Read();
  EXPECT_EQ(chip_now.lcr & kLcrWordLength, data - 5);
  EXPECT_EQ((chip_now.lcr & kLcrStop) != 0, stop_flag);
  EXPECT_EQ((chip_now.lcr & kLcrParity) != 0, parity != 0);
  if (parity != 0) {
    EXPECT_EQ((chip_now.lcr & kLcrEvenParity) != 0, !odd);
    EXPECT_EQ((chip_now.lcr & kLcrStickParity) != 0, stick);
  }
  EXPECT_EQ(chip_now.divisor, chip.DivisorFor(9600));
  EXPECT_EQ(ClosePort(tty.port), kOk);
  tty.port = kNoPort;
}

INSTANTIATE_TEST_SUITE_P(EveryCode, Frame, testing::ValuesIn(FrameRows()), FrameName);

// ---------------------------------------------------------------------------
// Rates: the standard ones and rates without a B-constant (termios2).

class Rate : public testing::TestWithParam<uint16_t> {};

TEST_P(Rate, ReadsBackAndSetsTheNearestDivisor) {
  const uint16_t baud = GetParam();
  const UartChip& chip = LineChip();
  OpenedPort tty({baud, 8, 2, 0});
  ASSERT_EQ(tty.status, kOk);
  uint32_t reported = 0;
  ASSERT_TRUE(ReadBaud(tty.fd(), reported));
  EXPECT_EQ(reported, baud);
  const termios2 t = Termios(tty.fd());
  EXPECT_EQ(t.c_ispeed, baud) << "input rate";
  EXPECT_EQ(chip.Read().divisor, chip.DivisorFor(baud));
}

INSTANTIATE_TEST_SUITE_P(Standard, Rate,
                         testing::Values(50, 75, 110, 134, 150, 200, 300, 600, 1200, 1800, 2400, 4800, 9600, 19200,
                                         38400, 57600));
INSTANTIATE_TEST_SUITE_P(NonStandard, Rate, testing::Values(2, 1234, 4000, 14400, 28800, 31250, 62500, 65535));

// ---------------------------------------------------------------------------
// The modem-control outputs.

struct ControlRow {
  LineControl control;
  int32_t status;
  bool dtr, rts, rts_handshake;
};

void PrintTo(const ControlRow& row, std::ostream* out) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%04X", row.control);
  *out << "line control " << text;
}

std::string ControlName(const testing::TestParamInfo<ControlRow>& info) {
  char name[32];
  std::snprintf(name, sizeof name, "control%04X", info.param.control);
  return name;
}

class Control : public testing::TestWithParam<ControlRow> {};

TEST_P(Control, SetsDtrAndRtsOnTheChip) {
  const ControlRow row = GetParam();
  const UartChip& chip = LineChip();
  LeavePortCooked();
  OpenedPort tty(kDefault, row.control);
  ASSERT_EQ(tty.status, row.status);
  if (row.status != kOk) {
    EXPECT_TRUE(PortFree()) << "a refused open left the port open";
    return;
  }
  int bits = 0;
  ASSERT_EQ(ioctl(tty.fd(), TIOCMGET, &bits), 0);
  EXPECT_EQ((bits & TIOCM_DTR) != 0, row.dtr) << "DTR as the kernel reports it";
  EXPECT_EQ((bits & TIOCM_RTS) != 0, row.rts) << "RTS as the kernel reports it";
  const UartRegisters chip_now = chip.Read();
  EXPECT_EQ((chip_now.mcr & kMcrDtr) != 0, row.dtr) << "DTR on the chip";
  EXPECT_EQ((chip_now.mcr & kMcrRts) != 0, row.rts) << "RTS on the chip";
  EXPECT_EQ((Termios(tty.fd()).c_cflag & CRTSCTS) != 0, row.rts_handshake);

  // Closing drops both, as a port that is let go must.
  ASSERT_EQ(ClosePort(tty.port), kOk);
  tty.port = kNoPort;
  EXPECT_EQ(chip.Read().mcr & (kMcrDtr | kMcrRts), 0);
}

// Under the RTS handshake the kernel keeps RTS up while it can take input.
INSTANTIATE_TEST_SUITE_P(
    Words, Control,
    testing::Values(ControlRow{0x0303, kOk, true, true, false}, ControlRow{0x0000, kOk, false, false, false},
                    ControlRow{0x0100, kOk, true, false, false}, ControlRow{0x0001, kOk, true, false, false},
                    ControlRow{0x0200, kOk, false, true, false}, ControlRow{0x0002, kOk, false, true, false},
                    ControlRow{0x8101, kOk, true, false, false}, ControlRow{0x1000, kOk, false, true, true},
                    ControlRow{0x3000, kOk, false, true, true}, ControlRow{0x2202, kOk, false, true, false},
                    ControlRow{0x8000, kSetConfigFailed, false, false, false},
                    ControlRow{0x8202, kSetConfigFailed, false, false, false},
                    ControlRow{0x2101, kSetConfigFailed, false, false, false}),
    ControlName);

TEST(RtsToggle, IsRefusedWhereTheDriverHasNoRs485Mode) {
  {
    OpenedPort tty;
    ASSERT_EQ(tty.status, kOk);
    serial_rs485 rs485{};
    ASSERT_EQ(ioctl(tty.fd(), TIOCGRS485, &rs485), 0);
    EXPECT_EQ(rs485.flags & SER_RS485_ENABLED, 0u);
    rs485.flags |= SER_RS485_ENABLED;
    ASSERT_NE(ioctl(tty.fd(), TIOCSRS485, &rs485), 0) << "this 8250 took RS-485 mode: the test lost its premise";
    EXPECT_EQ(errno, ENOTTY);
  }
  OpenedPort toggle(kDefault, KOV_RTS_TOGGLE);
  EXPECT_EQ(toggle.status, kSetConfigFailed);
  EXPECT_FALSE(IsOpen(toggle.port));
  EXPECT_TRUE(PortFree());
}

// ---------------------------------------------------------------------------
// The exclusive open, against a second program.

// Takes `capability` out of this process's sets for good.
bool DropCapability(int capability) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  const uint32_t bit = 1u << (capability % 32);
  data[capability / 32].effective &= ~bit;
  data[capability / 32].permitted &= ~bit;
  data[capability / 32].inheritable &= ~bit;
  if (syscall(SYS_capset, &header, data) != 0) return false;
  if (syscall(SYS_capget, &header, data) != 0) return false;
  return (data[capability / 32].effective & bit) == 0;
}

// Child outcomes.
enum : int { kChildRefused = 10, kChildOpened = 11, kChildOtherError = 12, kChildCapabilityKept = 13 };

// A plain open, as a program that takes no lock does it.
int PlainOpen() {
  const int fd = ::open(kPortPath, O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd >= 0) {
    ::close(fd);
    return kChildOpened;
  }
  return errno == EBUSY ? kChildRefused : kChildOtherError;
}

int LayerOpen() {
  KovPort port = kNoPort;
  const int32_t status = OpenPort(kPortPath, kDefault, KOV_DTR_ON | KOV_RTS_ON, port);
  if (status == kOk) {
    ClosePort(port);
    return kChildOpened;
  }
  return status == kOpenFailed ? kChildRefused : kChildOtherError;
}

template <typename Open>
int WithoutCapSysAdmin(Open open) {
  return InChild([open] { return DropCapability(CAP_SYS_ADMIN) ? open() : kChildCapabilityKept; });
}

TEST(ExclusiveOpen, HoldsAgainstAProgramWithoutCapSysAdmin) {
  {
    OpenedPort tty;
    ASSERT_EQ(tty.status, kOk);
    EXPECT_EQ(WithoutCapSysAdmin(PlainOpen), kChildRefused) << "the kernel's exclusive flag (EBUSY)";
    EXPECT_EQ(WithoutCapSysAdmin(LayerOpen), kChildRefused);
  }
  // Closed, the port is free for that program again.
  EXPECT_EQ(WithoutCapSysAdmin(PlainOpen), kChildOpened);
  EXPECT_EQ(WithoutCapSysAdmin(LayerOpen), kChildOpened);
}

// The kernel lets an administrator through the exclusive flag; the lock on
// the device still keeps a second driver out.
TEST(ExclusiveOpen, HoldsAgainstASecondDriverRunByAnAdministrator) {
  OpenedPort tty;
  ASSERT_EQ(tty.status, kOk);
  EXPECT_EQ(InChild(PlainOpen), kChildOpened);
  EXPECT_EQ(InChild(LayerOpen), kChildRefused);
  KovPort second = kNoPort;
  EXPECT_EQ(OpenPort(kPortPath, kDefault, KOV_DTR_ON | KOV_RTS_ON, second), kOpenFailed);
}

// ---------------------------------------------------------------------------
// Purges and time-outs with the PLC on the other end.

using Bytes = std::vector<uint8_t>;

// The telegram with its block check appended.
Bytes Checked(Bytes frame) {
  frame.push_back(line::BlockCheck(frame));
  return frame;
}

constexpr uint8_t kPs306Code = 0x03;

// A PS306 request for the bytes from `start` to `end`.
Bytes Request(uint8_t kind, uint16_t start, uint16_t end) {
  return Checked({line::kLead, kPs306Code, kind, static_cast<uint8_t>(start >> 8), static_cast<uint8_t>(start),
                  static_cast<uint8_t>(end >> 8), static_cast<uint8_t>(end)});
}
Bytes ReadRequest(uint16_t start, uint16_t end) { return Request(line::kReadRequest, start, end); }

Bytes DataTelegram(const Bytes& data) {
  Bytes frame{line::kLead, kPs306Code, line::kData, static_cast<uint8_t>(data.size())};
  frame.insert(frame.end(), data.begin(), data.end());
  return Checked(frame);
}

// MW12 of a PS306 lies at 0x4098 (low byte) and 0x4099.
const Bytes kReadMw12 = ReadRequest(0x4098, 0x4099);
constexpr int kWordReply = 7;
// The first 64 marker bytes: a reply of 69 bytes.
const Bytes kReadBlock = ReadRequest(0x4080, 0x40BF);
constexpr int kBlockReply = 69;

bool Send(KovPort& port, const Bytes& bytes) {
  int32_t written = -1;
  return WriteBytes(port, bytes.data(), static_cast<int32_t>(bytes.size()), written) == kOk &&
         written == static_cast<int32_t>(bytes.size());
}

int Waiting(int fd) {
  int count = -1;
  ioctl(fd, TIOCINQ, &count);
  return count;
}

// Waits up to ten seconds for `count` bytes in the port's input queue.
bool AwaitInput(int fd, int count) {
  const auto give_up = Clock::now() + std::chrono::seconds(10);
  while (Waiting(fd) < count && Clock::now() < give_up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return Waiting(fd) >= count;
}

struct DiscardRow {
  const char* name;
  void (*discard)(KovPort&);
};

void PrintTo(const DiscardRow& row, std::ostream* out) { *out << row.name; }

class Discard : public testing::TestWithParam<DiscardRow> {};

TEST_P(Discard, EmptiesTheInputQueueAndTheNextExchangeIsClean) {
  OpenedPort tty;
  ASSERT_EQ(tty.status, kOk);
  ASSERT_EQ(SetReadTimeout(tty.port, 100), kOpenReadTimeoutMs / 10);
  // Sixteen replies left unread: 1104 bytes, more than two drain reads.
  constexpr int kReplies = 16;
  for (int i = 0; i < kReplies; ++i) ASSERT_TRUE(Send(tty.port, kReadBlock));
  ASSERT_TRUE(AwaitInput(tty.fd(), kReplies * kBlockReply)) << Waiting(tty.fd()) << " bytes arrived";

  GetParam().discard(tty.port);
  EXPECT_EQ(Waiting(tty.fd()), 0);
  EXPECT_EQ(tty.port.timeout_ms, 1000) << "the read time-out is restored";

  ASSERT_TRUE(Send(tty.port, kReadMw12));
  uint8_t reply[kWordReply] = {};
  int32_t received = 0;
  ASSERT_EQ(ReadBytes(tty.port, reply, kWordReply, received), kOk);
  EXPECT_EQ(reply[0], line::kLead);
  EXPECT_EQ(reply[3], 2) << "two data bytes";
  EXPECT_EQ(reply[4] | reply[5] << 8, kPresets[0].value) << "a PS306 sends the low byte first";
}

INSTANTIATE_TEST_SUITE_P(Routines, Discard,
                         testing::Values(DiscardRow{"PurgeInput", PurgeInput},
                                         DiscardRow{"DiscardStaleInput", DiscardStaleInput}),
                         [](const testing::TestParamInfo<DiscardRow>& row) { return std::string(row.param.name); });

TEST(Discard, PurgeOfAnEmptyQueueLeavesTheTimeOut) {
  OpenedPort tty;
  ASSERT_EQ(tty.status, kOk);
  SetReadTimeout(tty.port, 37);
  PurgeInput(tty.port);
  EXPECT_EQ(tty.port.timeout_ms, 370);
}

// Generous bounds: the guest runs under emulation on a shared machine.
constexpr int64_t kLateMs = 3000;

int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

TEST(ReadTimeout, AReadThatGetsNothingFailsAfterTheTimeOut) {
  OpenedPort tty;
  ASSERT_EQ(tty.status, kOk);
  SetReadTimeout(tty.port, 30);
  uint8_t buffer[8];
  int32_t received = -1;
  const auto start = Clock::now();
  EXPECT_EQ(ReadBytes(tty.port, buffer, sizeof buffer, received), kIoFailed);
  const int64_t elapsed = MsSince(start);
  EXPECT_EQ(received, 0);
  EXPECT_GE(elapsed, 300);
  EXPECT_LT(elapsed, 300 + kLateMs);
}

TEST(ReadTimeout, AShortReplyFailsWithTheBytesThatCame) {
  OpenedPort tty;
  ASSERT_EQ(tty.status, kOk);
  SetReadTimeout(tty.port, 30);
  ASSERT_TRUE(Send(tty.port, kReadMw12));
  uint8_t buffer[kWordReply + 3] = {};
  int32_t received = -1;
  const auto start = Clock::now();
  EXPECT_EQ(ReadBytes(tty.port, buffer, sizeof buffer, received), kIoFailed);
  const int64_t elapsed = MsSince(start);
  EXPECT_EQ(received, kWordReply);
  EXPECT_EQ(buffer[0], line::kLead);
  EXPECT_GE(elapsed, 300);
  EXPECT_LT(elapsed, 300 + kLateMs);
}

TEST(ReadTimeout, AReplyLongerThanTheFifoArrivesWhole) {
  OpenedPort tty;
  ASSERT_EQ(tty.status, kOk);
  SetReadTimeout(tty.port, 100);
  ASSERT_TRUE(Send(tty.port, kReadBlock));
  uint8_t buffer[kBlockReply] = {};
  int32_t received = -1;
  ASSERT_EQ(ReadBytes(tty.port, buffer, sizeof buffer, received), kOk);
  EXPECT_EQ(received, kBlockReply);
  EXPECT_TRUE(line::CheckHolds(buffer));
}

// A port that an earlier program left in text mode still carries every byte
// unchanged both ways.
TEST(BinaryTransfer, ControlBytesPassUnchangedAfterAProgramLeftThePortCooked) {
  LeavePortCooked();
  OpenedPort tty;
  ASSERT_EQ(tty.status, kOk);
  SetReadTimeout(tty.port, 100);
  const termios2 t = Termios(tty.fd());
  EXPECT_EQ(t.c_iflag & (IXON | IXOFF | ICRNL | INLCR | ISTRIP | PARMRK), 0u);
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
  EXPECT_EQ(t.c_oflag & OPOST, 0u);
  EXPECT_EQ(t.c_cflag & CRTSCTS, 0u);
  EXPECT_NE(t.c_cflag & HUPCL, 0u);

  // From the PLC: MW14 and MW15, low bytes first.
  ASSERT_TRUE(Send(tty.port, ReadRequest(0x409C, 0x409F)));
  uint8_t reply[9] = {};
  int32_t received = 0;
  ASSERT_EQ(ReadBytes(tty.port, reply, sizeof reply, received), kOk);
  EXPECT_EQ(Bytes(reply + 4, reply + 8), (Bytes{0x11, 0x0D, 0xFF, 0x13}));

  // To the PLC: a write of the same kind of bytes, read back.
  const Bytes data{0x0A, 0x0D, 0x11, 0x13, 0xFF, 0x00, 0x7F, 0x80};
  uint8_t ack = 0;
  ASSERT_TRUE(Send(tty.port, Request(line::kWriteRequest, 0x40C0, 0x40C7)));
  ASSERT_EQ(ReadBytes(tty.port, &ack, 1, received), kOk);
  ASSERT_EQ(ack, line::kAck) << "write request";
  ASSERT_TRUE(Send(tty.port, DataTelegram(data)));
  ASSERT_EQ(ReadBytes(tty.port, &ack, 1, received), kOk);
  ASSERT_EQ(ack, line::kAck) << "data telegram";
  ASSERT_TRUE(Send(tty.port, ReadRequest(0x40C0, 0x40C7)));
  uint8_t back[13] = {};
  ASSERT_EQ(ReadBytes(tty.port, back, sizeof back, received), kOk);
  EXPECT_EQ(Bytes(back + 4, back + 12), data);
}

}  // namespace
}  // namespace tavro::uart
