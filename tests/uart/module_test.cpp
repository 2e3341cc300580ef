// The module, loaded as a host loads it, on the guest's 8250 UART with the
// simulated PLC on the other end: every way of opening the line (ColdStart,
// ChangeKovParams, ReOpenCom) with every line setting the line can carry,
// each checked on the chip and followed by reads and writes.
#include <gtest/gtest.h>
#include <tavro/kov.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "plc_setup.h"
#include "testsupport/module_fixture.h"
#include "uart_chip.h"

// Failures name the settings rather than their bytes.
static void PrintTo(const LineSettings& s, std::ostream* out) {
  static const char* const kParity[] = {"none", "odd", "even", "mark", "space"};
  static const char* const kStop[] = {"1", "1.5", "2"};
  *out << s.baud << " baud, " << s.data_bits << " data bits, parity " << (s.parity < 5 ? kParity[s.parity] : "?")
       << ", " << (s.stop_bits < 3 ? kStop[s.stop_bits] : "?") << " stop bits";
}

namespace tavro::uart {
namespace {

using test::InstanceBlock;
using test::Kov;
using test::LogCapture;

constexpr int32_t kTimeout = 100;  // 1 s: the PLC answers at once
constexpr LineSettings kDefault{9600, 8, 2, 0};
constexpr int32_t kBlockWords = 32;  // 64 bytes: the longest telegrams

// The chip carries `s`, and the driver's DTR and RTS are on.
void ExpectOnChip(const LineSettings& s) {
  const UartChip& chip = LineChip();
  const UartRegisters now = chip.Read();
  EXPECT_EQ(now.lcr & kLcrWordLength, s.data_bits - 5);
  EXPECT_EQ((now.lcr & kLcrStop) != 0, s.stop_bits != 0);
  EXPECT_EQ((now.lcr & kLcrParity) != 0, s.parity != 0);
  if (s.parity != 0) {
    EXPECT_EQ((now.lcr & kLcrEvenParity) != 0, s.parity == 2 || s.parity == 4);
    EXPECT_EQ((now.lcr & kLcrStickParity) != 0, s.parity >= 3);
  }
  EXPECT_EQ(now.divisor, chip.DivisorFor(s.baud));
  EXPECT_EQ(now.mcr & (kMcrDtr | kMcrRts), kMcrDtr | kMcrRts);
}

void ExpectLinesDropped() {
  EXPECT_EQ(LineChip().Read().mcr & (kMcrDtr | kMcrRts), 0) << "DTR and RTS after the close";
}

// An instance driven through KovMain, started on the line with the default
// settings unless told otherwise, closed at the end.
class Host {
 public:
  enum NoStart { kNoStart };
  explicit Host(NoStart) { std::ofstream(kInitFile) << kInitLine; }
  Host() : Host(kNoStart) {
    EXPECT_EQ(ColdStart(kDefault), KOV_RESULT_OK) << "ColdStart on " << kPortName;
    EXPECT_EQ(block_->model, KOV_MODEL_PS306_PS316);
  }
  ~Host() {
    if (started_) Command(KOV_CLOSE_COM);
  }
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  int32_t ColdStart(const LineSettings& settings) {
    ColdStartParams params{};
    std::strcpy(params.port_name, kPortName);
    params.use_port = 1;
    params.timeout = kTimeout;
    params.settings = settings;
    started_ = true;
    return Command(KOV_COLD_START, &params);
  }
  int32_t Change(const LineSettings& settings) {
    ChangeParams params{};
    std::strcpy(params.port_name, kPortName);
    params.timeout = -1;
    params.settings = settings;
    return Command(KOV_CHANGE_KOV_PARAMS, &params);
  }
  int32_t Command(int32_t command, void* params = nullptr) {
    LogCapture quiet;
    return Kov(command, block_.get(), params);
  }

  AddressDescriptor Parse(int32_t command, const char* text, int32_t count) {
    ParseRequest request{text, 0, 0, count, {}};
    EXPECT_EQ(Command(command, &request), KOV_RESULT_OK) << text;
    return request.descriptor;
  }

  // A data command that succeeds at its first attempt: a success logs
  // nothing, and every failed attempt before a retry logs a line.
  void ExpectFirstAttempt(int32_t command, IoRequest& io, const char* what) {
    LogCapture log;
    EXPECT_EQ(Kov(command, block_.get(), &io), KOV_RESULT_OK) << what;
    EXPECT_EQ(log.texts(), std::vector<std::string>{}) << what;
  }

  // A single word: the preset read, `value` written and read back; then a
  // 64-byte block from `value` on, written and read back.
  void ExpectTransfers(uint16_t value) {
    const Preset& preset = kPresets[0];  // MW12
    uint8_t word[4] = {};
    IoRequest io{preset.operand, 0, Parse(KOV_SINGLE_ADDRESS_PARSER, preset.operand, 1), 0, 1, 0, word};
    ExpectFirstAttempt(KOV_SINGLE_READ, io, "read MW12");
    EXPECT_EQ(word[2] | word[3] << 8, preset.value);

    io = IoRequest{"MW20", 0, Parse(KOV_SINGLE_ADDRESS_PARSER, "MW20", 1), 0, 1, 0, word};
    word[2] = static_cast<uint8_t>(value);
    word[3] = static_cast<uint8_t>(value >> 8);
    ExpectFirstAttempt(KOV_SINGLE_WRITE, io, "write MW20");
    word[2] = word[3] = 0;
    ExpectFirstAttempt(KOV_SINGLE_READ, io, "read MW20 back");
    EXPECT_EQ(word[2] | word[3] << 8, value);

    uint16_t block[kBlockWords];
    for (int i = 0; i < kBlockWords; ++i) block[i] = static_cast<uint16_t>(value + i * 0x0101);
    io = IoRequest{"MW40", 0, Parse(KOV_BLOCK_ADDRESS_PARSER, "MW40", kBlockWords), 0, kBlockWords, 0, block};
    ExpectFirstAttempt(KOV_BLOCK_WRITE, io, "write MW40, 32 words");
    uint16_t back[kBlockWords] = {};
    io.data = back;
    ExpectFirstAttempt(KOV_BLOCK_READ, io, "read MW40, 32 words");
    EXPECT_EQ(std::memcmp(back, block, sizeof block), 0);
  }

  DriverInstance* instance() { return block_.get(); }

 private:
  InstanceBlock block_;
  bool started_ = false;  // before its ColdStart the block holds no port
};

// Every frame the line can carry at 9600 baud, and the default frame at a
// spread of rates, standard and not.
std::vector<LineSettings> SettingsRows() {
  std::vector<LineSettings> rows;
  for (uint16_t data = 5; data <= 8; ++data) {
    for (uint16_t parity = 0; parity <= 4; ++parity) {
      rows.push_back({9600, data, 0, parity});
      rows.push_back({9600, data, static_cast<uint16_t>(data == 5 ? 1 : 2), parity});
    }
  }
  for (const int baud : {50, 300, 1200, 19200, 38400, 57600, 1234, 31250, 62500}) {
    rows.push_back({static_cast<uint16_t>(baud), 8, 2, 0});
  }
  return rows;
}

std::string SettingsName(const testing::TestParamInfo<LineSettings>& info) {
  static const char kParity[] = "NOEMS";
  char name[48];
  std::snprintf(name, sizeof name, "b%u_%u%c%u", info.param.baud, info.param.data_bits, kParity[info.param.parity],
                info.param.stop_bits);
  return name;
}

class LineSetting : public testing::TestWithParam<LineSettings> {
 protected:
  // A value of this row's own for each step, so that a write that never
  // reached the PLC cannot pass on what an earlier one left there.
  uint16_t Value(int step) const {
    const LineSettings& s = GetParam();
    return static_cast<uint16_t>(s.baud * 7 + s.data_bits * 311 + s.parity * 37 + s.stop_bits * 5 + step * 0x4001);
  }
};

TEST_P(LineSetting, ColdStart) {
  const LineSettings s = GetParam();
  Host host;
  ASSERT_EQ(host.Command(KOV_CLOSE_COM), KOV_RESULT_OK);
  ASSERT_EQ(host.ColdStart(s), KOV_RESULT_OK);
  ExpectOnChip(s);
  host.ExpectTransfers(Value(0));
}

TEST_P(LineSetting, ChangeKovParams) {
  const LineSettings s = GetParam();
  Host host;
  ASSERT_EQ(host.Change(s), KOV_RESULT_OK);
  ExpectOnChip(s);
  host.ExpectTransfers(Value(1));
}

TEST_P(LineSetting, ReOpenCom) {
  const LineSettings s = GetParam();
  Host host;
  ASSERT_EQ(host.Change(s), KOV_RESULT_OK);
  ASSERT_EQ(host.Command(KOV_CLOSE_COM), KOV_RESULT_OK);
  ExpectLinesDropped();
  ASSERT_EQ(host.Command(KOV_RE_OPEN_COM), KOV_RESULT_OK);
  ExpectOnChip(s);
  host.ExpectTransfers(Value(2));
}

INSTANTIATE_TEST_SUITE_P(Carried, LineSetting, testing::ValuesIn(SettingsRows()), SettingsName);

// Settings the line cannot carry: the open fails, ChangeKovParams has closed
// the line it had, nothing is left open, and good settings open it again.
TEST(LineSettingRefused, ColdStartReturnsOneAndChangeKovParamsTwo) {
  const LineSettings refused[] = {{9600, 5, 2, 0}, {9600, 8, 1, 0}, {9600, 9, 2, 0}, {9600, 8, 2, 5}, {9600, 4, 0, 0}};
  for (const LineSettings& s : refused) {
    SCOPED_TRACE(testing::PrintToString(s));
    Host host;
    ASSERT_EQ(host.Change(s), KOV_RESULT_FAILED);
    EXPECT_EQ(host.instance()->port.handle, 0u);
    ASSERT_EQ(host.Command(KOV_CLOSE_COM), KOV_RESULT_OK);
    EXPECT_EQ(host.ColdStart(s), KOV_RESULT_REFUSED);
    EXPECT_EQ(host.instance()->port.handle, 0u);
    ASSERT_EQ(host.ColdStart(kDefault), KOV_RESULT_OK) << "the refused opens left the port open";
  }
}

// A second instance is refused the line while the first holds it, and gets
// it once the first lets go.
TEST(SecondInstance, GetsTheLineOnlyAfterTheFirstClosedIt) {
  Host first;
  Host second(Host::kNoStart);
  EXPECT_EQ(second.ColdStart(kDefault), KOV_RESULT_REFUSED);
  ASSERT_EQ(first.Command(KOV_CLOSE_COM), KOV_RESULT_OK);
  ASSERT_EQ(second.ColdStart(kDefault), KOV_RESULT_OK);
  second.ExpectTransfers(0x5AA5);
}

}  // namespace
}  // namespace tavro::uart
