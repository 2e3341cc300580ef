// ColdStart, WarmStart, CloseCom, ReOpenCom and ChangeKovParams through
// KovMain, on pseudo-terminals: results, log lines in order, what the
// instance block holds afterwards, and the descriptors the process holds.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include "lifecycle_fixture.h"

namespace tavro::test {
namespace {

using namespace lifecycle;

constexpr unsigned char kHostByte = 0xA5;  // what InstanceBlock fills the block with

// True when every byte still holds the host block's fill, so the driver wrote none of the region.
bool Untouched(const void* bytes, size_t size) {
  const auto* p = static_cast<const unsigned char*>(bytes);
  for (size_t i = 0; i < size; ++i) {
    if (p[i] != kHostByte) return false;
  }
  return true;
}

// Compares field by field, so padding bytes in the struct cannot decide the result.
bool SameSettings(const LineSettings& a, const LineSettings& b) {
  return a.baud == b.baud && a.data_bits == b.data_bits && a.stop_bits == b.stop_bits && a.parity == b.parity;
}

// ---- Without a serial line ---------------------------------------------

using NoLine = LifecycleTest;

TEST_F(NoLine, ColdStartWithoutPortWritesNoConfig) {
  // With use_port 0 nothing is opened and no OpenCom line is logged, yet the time-out and default
  // model are stored; the config stays all 0xA5.
  EXPECT_EQ(ColdStart("COM1", 0, 40), KOV_RESULT_OK);
  EXPECT_EQ(Logged(true), (Lines{NoInitFile(), DefaultModel(), ColdExit()}));
  EXPECT_FALSE(LineOpen());
  EXPECT_EQ(block->timeout, 40);
  EXPECT_EQ(block->model, KOV_MODEL_PS32);
  EXPECT_TRUE(Untouched(&block->config, sizeof block->config));
}

TEST_F(NoLine, NoCommunicationNamesStoreTheConfigAndOpenNothing) {
  // Only these exact spellings mean no communication: the config is stored, nothing is opened and
  // the descriptor count is unchanged.
  for (const char* name : {"NULLDEV", "NUL"}) {
    SCOPED_TRACE(name);
    const int before = OpenDescriptors();
    EXPECT_EQ(ColdStart(name, 1, 0, LineSettings{4800, 7, 1, 2}), KOV_RESULT_OK);
    EXPECT_EQ(Logged(true), (Lines{NoInitFile(), DefaultModel(), ColdNoCommunication(), ColdExit()}));
    EXPECT_FALSE(LineOpen());
    EXPECT_STREQ(block->config.name, name);
    EXPECT_TRUE(SameSettings(block->config.settings, LineSettings{4800, 7, 1, 2}));
    // 0xA5A5 is two fill bytes: the driver did not write the line-control word.
    EXPECT_EQ(block->config.line_control, 0xA5A5);
    EXPECT_EQ(block->timeout, 0);
    EXPECT_EQ(OpenDescriptors(), before);
  }
}

TEST_F(NoLine, NamesThatOnlyResembleNoCommunicationAreOpened) {
  // Lower case, an extra character or a space makes a name that must be opened; each open fails,
  // and ColdStart is refused after logging OpenError.
  for (const char* name : {"nulldev", "nul", "Nul", "NULLDEV1", "NULLDEVICE", "NUL ", " NUL"}) {
    SCOPED_TRACE(name);
    InstanceBlock fresh;
    // Refilled each round so the untouched-config check does not depend on an earlier name.
    std::memcpy(block.bytes, fresh.bytes, sizeof block.bytes);
    EXPECT_EQ(ColdStart(name, 1, -1), KOV_RESULT_REFUSED);
    EXPECT_EQ(Logged(true), (Lines{NoInitFile(), DefaultModel(), OpenError(), ColdUnable(name)}));
    EXPECT_FALSE(LineOpen());
    // The time-out and model are stored even though the start is refused.
    EXPECT_EQ(block->timeout, -1);
    EXPECT_EQ(block->model, KOV_MODEL_PS32);
    EXPECT_TRUE(Untouched(&block->config, sizeof block->config));
  }
}

// The version line's format is the line itself: the build's date and time
// are part of the text, so every ColdStart of one build passes the same
// format, with no conversion in it.
TEST_F(NoLine, VersionLineFormatIsTheWholeLine) {
  for (int start = 0; start < 2; ++start) {
    ASSERT_EQ(ColdStart("NUL"), KOV_RESULT_OK);
    ASSERT_FALSE(log.lines().empty());
    EXPECT_TRUE(IsVersionLine(log.lines().front()));
    // formats() holds the format each line was logged with; being equal to the text and free of
    // '%' means nothing was substituted into it.
    EXPECT_EQ(log.formats().front(), log.lines().front().text);
    EXPECT_EQ(log.formats().front().find('%'), std::string::npos);
    Logged(true);
  }
}

TEST_F(NoLine, InitFileLinesComeBetweenVersionAndPortLines) {
  // The two lines from the file stand where the no-file and default-model lines stand otherwise,
  // and the model is stored from the file.
  WriteFile("TAVRO.INT", "#01 = 6\n#02 = 2\n");
  EXPECT_EQ(ColdStart("NUL"), KOV_RESULT_OK);
  EXPECT_EQ(Logged(true), (Lines{{32, "TAVRO> KOV 1 is PS306 or PS316 plc"},
                                 {8, "TAVRO> current KOV 1 != given number 2"},
                                 ColdNoCommunication(),
                                 ColdExit()}));
  EXPECT_EQ(block->model, KOV_MODEL_PS306_PS316);
}

TEST_F(NoLine, WarmStartAndCloseComLogOnlyTheirExit) {
  ASSERT_EQ(ColdStart("NULLDEV"), KOV_RESULT_OK);
  Logged(true);
  // A copy of the whole block, to prove that neither command writes a byte.
  InstanceBlock before;
  std::memcpy(before.bytes, block.bytes, sizeof block.bytes);
  EXPECT_EQ(Command(KOV_WARM_START), KOV_RESULT_OK);
  EXPECT_EQ(Command(KOV_CLOSE_COM), KOV_RESULT_OK);
  // A second CloseCom with no line is still OK.
  EXPECT_EQ(Command(KOV_CLOSE_COM), KOV_RESULT_OK);
  EXPECT_EQ(Logged(), (Lines{WarmExit(), CloseOk(), CloseOk()}));
  EXPECT_EQ(std::memcmp(before.bytes, block.bytes, sizeof block.bytes), 0);
}

TEST_F(NoLine, StoredNoCommunicationNameIsReopenedAsNoLine) {
  ASSERT_EQ(ColdStart("NULLDEV"), KOV_RESULT_OK);
  Logged(true);
  // No CloseCom line comes first, since no line is open.
  EXPECT_EQ(Command(KOV_RE_OPEN_COM), KOV_RESULT_OK);
  EXPECT_EQ(Logged(), (Lines{ReOpenNoCommunication(), ReOpenOk()}));
  EXPECT_FALSE(LineOpen());
}

TEST_F(NoLine, ChangeToNoCommunicationStoresItAndOpensNothing) {
  ASSERT_EQ(ColdStart("COM1", 0, 10), KOV_RESULT_OK);
  Logged(true);
  EXPECT_EQ(Change("NUL", 20, LineSettings{19200, 8, 0, 0}), KOV_RESULT_OK);
  // No CloseCom line is logged, because use_port 0 left no line open; the name, settings and
  // time-out are still stored.
  EXPECT_EQ(Logged(), (Lines{ChangeNoCommunication()}));
  EXPECT_FALSE(LineOpen());
  EXPECT_STREQ(block->config.name, "NUL");
  EXPECT_TRUE(SameSettings(block->config.settings, LineSettings{19200, 8, 0, 0}));
  EXPECT_EQ(block->timeout, 20);
}

// ---- On a pseudo-terminal ----------------------------------------------

class OnLine : public LifecycleTest {
 protected:
  void SetUp() override {
    // The base SetUp runs first, then each test gets a pseudo-terminal of its own.
    LifecycleTest::SetUp();
    line = OpenLine();
  }
  // ColdStart on `line`, its lines checked; the handle it opened.
  unsigned StartOnLine(int32_t timeout = 25, LineSettings settings = kSettings) {
    EXPECT_EQ(ColdStart(line.name, 1, timeout, settings), KOV_RESULT_OK);
    const Lines lines = Logged(true);
    // Logged cached the handle before clearing, so this still returns it; building both expected
    // lines from it checks that OpenCom and ColdStart report the same handle.
    const unsigned handle = LastOpened();
    EXPECT_EQ(lines, (Lines{NoInitFile(), DefaultModel(), OpenOk(handle), ColdOpened(line.name, handle), ColdExit()}));
    EXPECT_TRUE(DescriptorRefersTo(handle, line.path()));
    return handle;
  }
  Line line;
};

TEST_F(OnLine, ColdStartOpensThePortAndStoresItsConfig) {
  const int before = OpenDescriptors();
  const unsigned handle = StartOnLine(25, LineSettings{19200, 8, 0, 0});
  EXPECT_TRUE(LineOpen());
  // The one new descriptor is the driver's open port.
  EXPECT_EQ(OpenDescriptors(), before + 1);
  // The driver's lock on the device makes a second exclusive lock fail.
  EXPECT_FALSE(DeviceFree(line.path()));
  EXPECT_STREQ(block->config.name, line.name.c_str());
  EXPECT_TRUE(SameSettings(block->config.settings, LineSettings{19200, 8, 0, 0}));
  EXPECT_EQ(block->config.line_control, 0xA5A5);
  EXPECT_EQ(block->timeout, 25);
  // The port time-out is ten times the given one: 25 gives 250.
  EXPECT_EQ(block->port.timeout_ms, 250);
  termios attributes{};
  ASSERT_EQ(tcgetattr(static_cast<int>(handle), &attributes), 0);
  // The settings reached the terminal itself.
  EXPECT_EQ(cfgetospeed(&attributes), B19200);
}

TEST_F(OnLine, ColdStartRefusesAPortItCannotOpen) {
  struct Case {
    std::string what;
    std::function<std::string()> prepare;  // the port name to start with
    std::function<void()> release;
  };
  // Captured by reference so the release step closes what the prepare step opened.
  int held = -1;
  InstanceBlock other;
  const std::vector<Case> cases = {
      {"no such device", [] { return std::string("ttyNOPE9"); }, [] {}},
      {"locked by another program",
       [&] {
         // A separate open in this process, locked the way the driver locks.
         held = open(line.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
         EXPECT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
         return line.name;
       },
       [&] { close(held); }},
      {"open in another instance",
       [&] {
         ColdStartParams params = ColdParams(line.name, 1, 25, kSettings);
         EXPECT_EQ(Kov(KOV_COLD_START, other.get(), &params), KOV_RESULT_OK);
         // Drops the other instance's start lines so the check below sees only this block's lines.
         Logged(true);
         return line.name;
       },
       [&] { EXPECT_EQ(Kov(KOV_CLOSE_COM, other.get(), nullptr), KOV_RESULT_OK); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    InstanceBlock fresh;
    // Refilled so each case starts from an untouched block.
    std::memcpy(block.bytes, fresh.bytes, sizeof block.bytes);
    const std::string name = c.prepare();
    EXPECT_EQ(ColdStart(name, 1, 7), KOV_RESULT_REFUSED);
    EXPECT_EQ(Logged(true), (Lines{NoInitFile(), DefaultModel(), OpenError(), ColdUnable(name)}));
    EXPECT_FALSE(LineOpen());
    EXPECT_EQ(block->timeout, 7);
    EXPECT_EQ(block->model, KOV_MODEL_PS32);
    EXPECT_TRUE(Untouched(&block->config, sizeof block->config));
    // Releasing must leave the device lockable again; Logged() drops the other instance's CloseCom
    // line.
    c.release();
    Logged();
    EXPECT_TRUE(DeviceFree(line.path()));
  }
}

// A second ColdStart does not look at what the block held: a handle left by
// the first is neither closed nor used, and stays open.
TEST_F(OnLine, ColdStartForgetsAnEarlierHandle) {
  const unsigned first = StartOnLine();
  // Without a port, the second start sets the block's handle to none, while the first descriptor
  // stays open on the device.
  EXPECT_EQ(ColdStart(line.name, 0), KOV_RESULT_OK);
  EXPECT_EQ(Logged(true), (Lines{NoInitFile(), DefaultModel(), ColdExit()}));
  EXPECT_FALSE(LineOpen());
  EXPECT_TRUE(DescriptorRefersTo(first, line.path()));
  // Closed here because nothing else closes it.
  close(static_cast<int>(first));
}

TEST_F(OnLine, WarmStartDiscardsWaitingInput) {
  const unsigned handle = StartOnLine();
  const std::string noise(300, '\x55');
  ASSERT_EQ(write(line.pty.master(), noise.data(), noise.size()), static_cast<ssize_t>(noise.size()));
  int waiting = 0;
  // The pseudo-terminal passes bytes on asynchronously, so FIONREAD is polled up to 1000 times, 1
  // ms apart, until all 300 bytes are waiting.
  for (int i = 0; i < 1000 && waiting < 300; ++i) {
    ASSERT_EQ(ioctl(static_cast<int>(handle), FIONREAD, &waiting), 0);
    if (waiting < 300) usleep(1000);
  }
  ASSERT_EQ(waiting, 300);
  EXPECT_EQ(Command(KOV_WARM_START), KOV_RESULT_OK);
  EXPECT_EQ(Logged(), (Lines{WarmExit()}));
  ASSERT_EQ(ioctl(static_cast<int>(handle), FIONREAD, &waiting), 0);
  // WarmStart flushed the input but kept the handle and the 250 ms time-out.
  EXPECT_EQ(waiting, 0);
  EXPECT_EQ(block->port.timeout_ms, 250);
  EXPECT_TRUE(DescriptorRefersTo(handle, line.path()));
}

TEST_F(OnLine, CloseComReleasesThePort) {
  const unsigned handle = StartOnLine();
  // Counted after the start, so the close must take away exactly one descriptor.
  const int before = OpenDescriptors();
  EXPECT_EQ(Command(KOV_CLOSE_COM), KOV_RESULT_OK);
  EXPECT_EQ(Logged(), (Lines{CloseOk()}));
  EXPECT_FALSE(LineOpen());
  EXPECT_FALSE(DescriptorOpen(handle));
  EXPECT_EQ(OpenDescriptors(), before - 1);
  EXPECT_TRUE(DeviceFree(line.path()));
}

TEST_F(OnLine, ReOpenComOpensTheStoredPortWithTheStoredTimeOut) {
  StartOnLine(33, LineSettings{4800, 8, 2, 0});
  // Closed so that the reopen must come from the stored config: 33 gives 330 and the speed is
  // 4800.
  ASSERT_EQ(Command(KOV_CLOSE_COM), KOV_RESULT_OK);
  Logged();
  EXPECT_EQ(Command(KOV_RE_OPEN_COM), KOV_RESULT_OK);
  const unsigned handle = LastOpened();
  EXPECT_EQ(Logged(), (Lines{OpenOk(handle), ReOpenOk()}));
  EXPECT_TRUE(LineOpen());
  EXPECT_TRUE(DescriptorRefersTo(handle, line.path()));
  EXPECT_EQ(block->port.timeout_ms, 330);
  termios attributes{};
  ASSERT_EQ(tcgetattr(static_cast<int>(handle), &attributes), 0);
  EXPECT_EQ(cfgetospeed(&attributes), B4800);
}

// The device is opened exclusively: reopening beside the old handle could
// only fail or leave two handles, so an open line is closed first.
TEST_F(OnLine, ReOpenComOnAnOpenLineClosesItFirst) {
  StartOnLine();
  const int before = OpenDescriptors();
  EXPECT_EQ(Command(KOV_RE_OPEN_COM), KOV_RESULT_OK);
  const unsigned handle = LastOpened();
  // CloseOk comes first, and the count is unchanged because one descriptor was closed and one
  // opened.
  EXPECT_EQ(Logged(), (Lines{CloseOk(), OpenOk(handle), ReOpenOk()}));
  EXPECT_TRUE(DescriptorRefersTo(handle, line.path()));
  EXPECT_EQ(DescriptorsOn(line.path()), 2);  // ours and the driver's
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST_F(OnLine, ReOpenComFailureLeavesNoLine) {
  StartOnLine();
  ASSERT_EQ(Command(KOV_CLOSE_COM), KOV_RESULT_OK);
  // Closing both sides removes the slave device, so the stored name no longer opens.
  line.pty.Close();  // the device is gone
  Logged();
  EXPECT_EQ(Command(KOV_RE_OPEN_COM), KOV_RESULT_FAILED);
  EXPECT_EQ(Logged(), (Lines{OpenError(), ReOpenFailed()}));
  EXPECT_FALSE(LineOpen());
}

// New settings and a new time-out reach the line even when the name stays.
TEST_F(OnLine, ChangeKovParamsOnTheOpenLineReopensItWithTheNewSettings) {
  StartOnLine(25, kSettings);
  const int before = OpenDescriptors();
  EXPECT_EQ(Change(line.name, 30, LineSettings{19200, 8, 0, 0}), KOV_RESULT_OK);
  const unsigned handle = LastOpened();
  // A successful Change logs no exit line of its own, only the close and the new open.
  EXPECT_EQ(Logged(), (Lines{CloseOk(), OpenOk(handle)}));
  EXPECT_TRUE(DescriptorRefersTo(handle, line.path()));
  EXPECT_EQ(OpenDescriptors(), before);
  EXPECT_EQ(block->timeout, 30);
  // 30 times ten.
  EXPECT_EQ(block->port.timeout_ms, 300);
  EXPECT_TRUE(SameSettings(block->config.settings, LineSettings{19200, 8, 0, 0}));
  termios attributes{};
  ASSERT_EQ(tcgetattr(static_cast<int>(handle), &attributes), 0);
  EXPECT_EQ(cfgetospeed(&attributes), B19200);
}

TEST_F(OnLine, ChangeKovParamsKeepsTimeOutAndSettingsWhenAskedTo) {
  // Both -1 and 0 keep the stored time-out, and the settings given here are not stored either.
  for (const int32_t timeout : {-1, 0}) {
    SCOPED_TRACE(timeout);
    // Each round starts afresh and ends closed, so the second round begins as the first did.
    StartOnLine(44, LineSettings{4800, 8, 2, 0});
    ASSERT_EQ(Command(KOV_CLOSE_COM), KOV_RESULT_OK);
    Logged();
    EXPECT_EQ(Change(line.name, timeout, LineSettings{0, 5, 1, 4}), KOV_RESULT_OK);
    const unsigned handle = LastOpened();
    // The line was closed, so no CloseCom line appears.
    EXPECT_EQ(Logged(), (Lines{OpenOk(handle)}));
    EXPECT_EQ(block->timeout, 44);
    EXPECT_EQ(block->port.timeout_ms, 440);
    EXPECT_TRUE(SameSettings(block->config.settings, LineSettings{4800, 8, 2, 0}));
    termios attributes{};
    ASSERT_EQ(tcgetattr(static_cast<int>(handle), &attributes), 0);
    EXPECT_EQ(cfgetospeed(&attributes), B4800);
    ASSERT_EQ(Command(KOV_CLOSE_COM), KOV_RESULT_OK);
    Logged();
  }
}

TEST_F(OnLine, ChangeKovParamsToNoCommunicationClosesTheLine) {
  StartOnLine();
  EXPECT_EQ(Change("NULLDEV"), KOV_RESULT_OK);
  EXPECT_EQ(Logged(), (Lines{CloseOk(), ChangeNoCommunication()}));
  EXPECT_FALSE(LineOpen());
  // The driver's lock went with the closed line.
  EXPECT_TRUE(DeviceFree(line.path()));
  EXPECT_EQ(Command(KOV_RE_OPEN_COM), KOV_RESULT_OK);
  // The stored NULLDEV makes ReOpenCom open nothing.
  EXPECT_EQ(Logged(), (Lines{ReOpenNoCommunication(), ReOpenOk()}));
  EXPECT_FALSE(LineOpen());
}

TEST_F(OnLine, ChangeKovParamsToAnotherLineMovesTheInstance) {
  StartOnLine();
  Line second = OpenLine();
  // 12 becomes a port time-out of 120.
  EXPECT_EQ(Change(second.name, 12), KOV_RESULT_OK);
  const unsigned handle = LastOpened();
  EXPECT_EQ(Logged(), (Lines{CloseOk(), OpenOk(handle)}));
  EXPECT_TRUE(DescriptorRefersTo(handle, second.path()));
  // The first device is unlocked, so its line was closed.
  EXPECT_TRUE(DeviceFree(line.path()));
  EXPECT_STREQ(block->config.name, second.name.c_str());
  EXPECT_EQ(block->port.timeout_ms, 120);
}

TEST_F(OnLine, ChangeKovParamsToAPortThatWillNotOpenKeepsTheNewConfig) {
  StartOnLine(25);
  EXPECT_EQ(Change("ttyNOPE9", 50, LineSettings{2400, 7, 0, 1}), KOV_RESULT_FAILED);
  // The close succeeds and the open fails, yet the new name, settings and time-out stay stored
  // under the FAILED result.
  EXPECT_EQ(Logged(), (Lines{CloseOk(), OpenError(), ChangeFailed()}));
  EXPECT_FALSE(LineOpen());
  EXPECT_TRUE(DeviceFree(line.path()));
  EXPECT_STREQ(block->config.name, "ttyNOPE9");
  EXPECT_TRUE(SameSettings(block->config.settings, LineSettings{2400, 7, 0, 1}));
  EXPECT_EQ(block->timeout, 50);
  // A later ReOpenCom tries the new configuration.
  EXPECT_EQ(Command(KOV_RE_OPEN_COM), KOV_RESULT_FAILED);
  // No CloseCom line, because no line is open.
  EXPECT_EQ(Logged(), (Lines{OpenError(), ReOpenFailed()}));
}

// ---- A device that goes away, a close that fails ------------------------

TEST_F(OnLine, DeviceThatVanishesWhileOpen) {
  StartOnLine();
  // The device disappears while the driver still holds its descriptor.
  line.pty.Close();
  // WarmStart still reports OK on the vanished device.
  EXPECT_EQ(Command(KOV_WARM_START), KOV_RESULT_OK);
  EXPECT_EQ(Logged(), (Lines{WarmExit()}));
  EXPECT_EQ(Command(KOV_RE_OPEN_COM), KOV_RESULT_FAILED);
  // Closing the old descriptor still works; only the open of the vanished device fails.
  EXPECT_EQ(Logged(), (Lines{CloseOk(), OpenError(), ReOpenFailed()}));
  EXPECT_FALSE(LineOpen());
  // With no line left, CloseCom is OK.
  EXPECT_EQ(Command(KOV_CLOSE_COM), KOV_RESULT_OK);
  EXPECT_EQ(Logged(), (Lines{CloseOk()}));
}

// The only close that fails on this platform is that of a descriptor which
// is no longer open: here it is closed behind the driver's back.
TEST_F(OnLine, CloseThatFailsKeepsTheHandle) {
  const unsigned handle = StartOnLine();
  // The driver's descriptor is closed here, so its own close of that number fails.
  ASSERT_EQ(close(static_cast<int>(handle)), 0);
  InstanceBlock before;
  std::memcpy(before.bytes, block.bytes, sizeof block.bytes);

  EXPECT_EQ(Command(KOV_CLOSE_COM), KOV_RESULT_FAILED);
  EXPECT_EQ(Logged(), (Lines{CloseFailed()}));
  // Change stops at the failed close: no open is tried and the new config is not stored.
  EXPECT_EQ(Change(line.name, 60, LineSettings{19200, 8, 0, 0}), KOV_RESULT_FAILED);
  EXPECT_EQ(Logged(), (Lines{CloseFailed(), ChangeFailed()}));
  // Even a switch to NULLDEV fails once the close fails.
  EXPECT_EQ(Change("NULLDEV"), KOV_RESULT_FAILED);
  EXPECT_EQ(Logged(), (Lines{CloseFailed(), ChangeFailed()}));
  EXPECT_EQ(Command(KOV_RE_OPEN_COM), KOV_RESULT_FAILED);
  EXPECT_EQ(Logged(), (Lines{CloseFailed(), ReOpenFailed()}));
  // The stale handle is still stored, and nothing else changed.
  EXPECT_EQ(std::memcmp(before.bytes, block.bytes, sizeof block.bytes), 0);
  // The lock went with the descriptor closed above.
  EXPECT_TRUE(DeviceFree(line.path()));
}

// ---- Port names that do not fit their field -----------------------------

// A link of 11 characters to the pseudo-terminal: the longest name a port
// field holds. The same link name with one more character fills the field
// without a terminator.
class LongNames : public OnLine {
 protected:
  void SetUp() override {
    OnLine::SetUp();
    for (int attempt = 0; attempt < 100 && link11.empty(); ++attempt) {
      // 1000 plus a value below 9000 always has four digits, so the name is 11 characters; up to
      // 100 numbers are tried because symlink fails on a name that exists.
      std::string name = "/tmp/tv" + std::to_string(1000 + (getpid() * 7 + attempt) % 9000);
      if (symlink(line.path().c_str(), name.c_str()) == 0) link11 = name;
    }
    // Stays empty when every attempt failed, which fails this check too.
    ASSERT_EQ(link11.size(), 11u);
    // 12 characters fill the field exactly, so FillName leaves no terminator.
    field12 = link11 + "X";
  }
  void TearDown() override {
    // Removes only a link this SetUp made.
    if (!link11.empty()) unlink(link11.c_str());
    OnLine::TearDown();
  }
  std::string link11;
  std::string field12;
};

TEST_F(LongNames, ElevenCharactersOpen) {
  EXPECT_EQ(ColdStart(link11), KOV_RESULT_OK);
  const unsigned handle = LastOpened();
  EXPECT_EQ(Logged(true),
            (Lines{NoInitFile(), DefaultModel(), OpenOk(handle), ColdOpened(link11, handle), ColdExit()}));
  // The descriptor resolves through the link to the pseudo-terminal.
  EXPECT_TRUE(DescriptorRefersTo(handle, line.path()));
}

TEST_F(LongNames, ColdStartRefusesAFullFieldWithoutOpening) {
  EXPECT_EQ(ColdStart(field12, 1, 9), KOV_RESULT_REFUSED);
  // No OpenError line: the full field is refused before any open is tried, though the time-out is
  // still stored.
  EXPECT_EQ(Logged(true), (Lines{NoInitFile(), DefaultModel(), ColdUnable(field12)}));
  EXPECT_FALSE(LineOpen());
  EXPECT_EQ(block->timeout, 9);
  EXPECT_TRUE(Untouched(&block->config, sizeof block->config));
  EXPECT_TRUE(DeviceFree(line.path()));
  // "NULLDEV" and more up to the end of the field is no no-communication name.
  EXPECT_EQ(ColdStart("NULLDEVNULLD"), KOV_RESULT_REFUSED);
  EXPECT_EQ(Logged(true), (Lines{NoInitFile(), DefaultModel(), ColdUnable("NULLDEVNULLD")}));
}

TEST_F(LongNames, ChangeKovParamsRefusesAFullFieldAndChangesNothing) {
  ASSERT_EQ(ColdStart(link11), KOV_RESULT_OK);
  const unsigned handle = LastOpened();
  Logged(true);
  InstanceBlock before;
  std::memcpy(before.bytes, block.bytes, sizeof block.bytes);
  // The full field fails before the open line is closed, so only ChangeFailed is logged, the block
  // is unchanged and the handle stays on the device.
  EXPECT_EQ(Change(field12, 70, LineSettings{19200, 8, 0, 0}), KOV_RESULT_FAILED);
  EXPECT_EQ(Logged(), (Lines{ChangeFailed()}));
  EXPECT_EQ(std::memcmp(before.bytes, block.bytes, sizeof block.bytes), 0);
  EXPECT_TRUE(DescriptorRefersTo(handle, line.path()));
}

// After a ColdStart without a port the stored name is whatever the host's
// block held: here 12 bytes of 0xA5 and no terminator.
TEST_F(LongNames, ReOpenComRefusesAStoredNameWithoutTerminator) {
  // use_port 0 leaves the config bytes as filled, so the stored name has no terminator.
  ASSERT_EQ(ColdStart(link11, 0), KOV_RESULT_OK);
  Logged(true);
  EXPECT_EQ(Command(KOV_RE_OPEN_COM), KOV_RESULT_FAILED);
  // Refused before any open is tried: no OpenError line.
  EXPECT_EQ(Logged(), (Lines{ReOpenFailed()}));
  EXPECT_FALSE(LineOpen());
}

// ---- Conditions and transitions ----------------------------------------

enum class From { kNotStarted, kLineOpen, kNoLine, kNoLineOnLine, kNoLineUnopenable, kCloseFails };

// Each row: the condition the instance is brought into, the command, its
// result, and whether the line is open afterwards.
struct Transition {
  // The condition the block is brought into before the command.
  From from;
  const char* command;
  // The command, run once the condition is set up.
  std::function<int32_t()> run;
  int32_t result;
  // Whether the block holds a handle afterwards.
  bool open_after;
};

using Transitions = OnLine;

TEST_F(Transitions, Table) {
  const auto cold = [this](std::string name, int32_t use_port) {
    // An empty name stands for this test's pseudo-terminal, looked up when the row runs.
    return [this, name, use_port] { return ColdStart(name.empty() ? line.name : name, use_port); };
  };
  const auto command = [this](int32_t code) { return [this, code] { return Command(code); }; };
  const auto change = [this](std::string name) {
    return [this, name] { return Change(name.empty() ? line.name : name); };
  };
  const std::vector<Transition> rows = {
      {From::kNotStarted, "ColdStart use_port 0", cold("", 0), 0, false},
      {From::kNotStarted, "ColdStart NULLDEV", cold("NULLDEV", 1), 0, false},
      {From::kNotStarted, "ColdStart opened", cold("", 1), 0, true},
      {From::kNotStarted, "ColdStart open failed", cold("ttyNOPE9", 1), 1, false},
      {From::kLineOpen, "CloseCom", command(KOV_CLOSE_COM), 0, false},
      {From::kCloseFails, "CloseCom", command(KOV_CLOSE_COM), 2, true},
      {From::kNoLine, "CloseCom", command(KOV_CLOSE_COM), 0, false},
      {From::kNoLine, "ReOpenCom NULLDEV", command(KOV_RE_OPEN_COM), 0, false},
      {From::kNoLineOnLine, "ReOpenCom opened", command(KOV_RE_OPEN_COM), 0, true},
      {From::kNoLineUnopenable, "ReOpenCom open failed", command(KOV_RE_OPEN_COM), 2, false},
      {From::kLineOpen, "ReOpenCom", command(KOV_RE_OPEN_COM), 0, true},
      {From::kCloseFails, "ReOpenCom", command(KOV_RE_OPEN_COM), 2, true},
      {From::kLineOpen, "ChangeKovParams NULLDEV", change("NULLDEV"), 0, false},
      {From::kNoLine, "ChangeKovParams opened", change(""), 0, true},
      {From::kLineOpen, "ChangeKovParams same name", change(""), 0, true},
      {From::kLineOpen, "ChangeKovParams open failed", change("ttyNOPE9"), 2, false},
      {From::kCloseFails, "ChangeKovParams", change(""), 2, true},
      {From::kNoLine, "WarmStart", command(KOV_WARM_START), 0, false},
      {From::kLineOpen, "WarmStart", command(KOV_WARM_START), 0, true},
  };
  for (const Transition& row : rows) {
    SCOPED_TRACE(std::string(row.command) + " from condition " + std::to_string(static_cast<int>(row.from)));
    InstanceBlock fresh;
    // Refilled so each row starts from an unstarted block.
    std::memcpy(block.bytes, fresh.bytes, sizeof block.bytes);
    switch (row.from) {
      case From::kNotStarted:
        break;
      case From::kLineOpen:
      case From::kCloseFails:
        ASSERT_EQ(ColdStart(line.name), KOV_RESULT_OK);
        break;
      case From::kNoLine:
        ASSERT_EQ(ColdStart("NUL"), KOV_RESULT_OK);
        break;
      case From::kNoLineOnLine:
        ASSERT_EQ(ColdStart(line.name), KOV_RESULT_OK);
        ASSERT_EQ(Command(KOV_CLOSE_COM), KOV_RESULT_OK);
        break;
      case From::kNoLineUnopenable:
        ASSERT_EQ(ColdStart("NUL"), KOV_RESULT_OK);
        // The refused Change leaves an unopenable name stored and no line open.
        ASSERT_EQ(Change("ttyNOPE9"), KOV_RESULT_FAILED);
        break;
    }
    // Drops the setup's lines while caching the handle of any open among them.
    Logged();
    // Copied before the descriptor is closed, for the unchanged-handle check.
    const KovPort port_before = block->port;
    if (row.from == From::kCloseFails) {
      // The handle cached from the setup ColdStart; closing it here makes the driver's close fail.
      ASSERT_EQ(close(static_cast<int>(LastOpened())), 0);
    }

    EXPECT_EQ(row.run(), row.result);
    Logged();
    EXPECT_EQ(LineOpen(), row.open_after);
    // The stale handle stays stored, and no CloseCom is sent to tidy up, since it would fail; the
    // device is free because its descriptor is already closed.
    if (row.from == From::kCloseFails) {
      EXPECT_EQ(block->port.handle, port_before.handle);
      EXPECT_TRUE(DeviceFree(line.path()));
      continue;
    }
    if (row.open_after) {
      EXPECT_TRUE(DescriptorRefersTo(LastOpened(), line.path()));
      EXPECT_EQ(DescriptorsOn(line.path()), 2);  // ours and one of the driver's
      // Closed so the next row finds the device free.
      EXPECT_EQ(Command(KOV_CLOSE_COM), KOV_RESULT_OK);
      Logged();
    }
    EXPECT_TRUE(DeviceFree(line.path()));
    // Only the pseudo-terminal's own descriptor still refers to the device.
    EXPECT_EQ(DescriptorsOn(line.path()), 1);
  }
}

// ---- Descriptors --------------------------------------------------------

TEST_F(OnLine, NoDescriptorLeaksOverAThousandCycles) {
  // With an init file, every ColdStart in the loop also handles the file.
  WriteFile("TAVRO.INT", "#01 = 6\n");
  const int before = OpenDescriptors();
  // Each cycle goes through ColdStart, ReOpenCom on an open and on a closed line, and Change on an
  // open and on a closed line, and ends closed.
  for (int cycle = 0; cycle < 1000; ++cycle) {
    ASSERT_EQ(ColdStart(line.name), KOV_RESULT_OK) << cycle;
    ASSERT_EQ(Command(KOV_RE_OPEN_COM), KOV_RESULT_OK) << cycle;
    ASSERT_EQ(Change(line.name, 30), KOV_RESULT_OK) << cycle;
    ASSERT_EQ(Command(KOV_CLOSE_COM), KOV_RESULT_OK) << cycle;
    ASSERT_EQ(Command(KOV_RE_OPEN_COM), KOV_RESULT_OK) << cycle;
    ASSERT_EQ(Command(KOV_CLOSE_COM), KOV_RESULT_OK) << cycle;
    ASSERT_EQ(Change(line.name), KOV_RESULT_OK) << cycle;
    ASSERT_EQ(Command(KOV_CLOSE_COM), KOV_RESULT_OK) << cycle;
    // The lines are not checked; clearing keeps the capture from growing over the cycles.
    log.clear();
  }
  // A descriptor left behind by any cycle would show here, up to 1000 times over.
  EXPECT_EQ(OpenDescriptors(), before);
  EXPECT_TRUE(DeviceFree(line.path()));
}

}  // namespace
}  // namespace tavro::test
