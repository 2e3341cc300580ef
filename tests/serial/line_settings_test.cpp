// The line-settings codes and the line-control word, mapped without a device.
#include <gtest/gtest.h>

#include <cstring>

#include "serial/line_control.h"
#include "serial/line_settings_posix.h"
#include "serial/serial.h"

namespace tavro::serial {
namespace {

constexpr tcflag_t kFrameBits = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB;

struct SettingsRow {
  const char* name;
  LineSettings settings;
  int32_t status;
  tcflag_t frame;  // expected CSIZE, parity and stop bits when accepted
  speed_t speed;   // B0: a custom rate
};

const SettingsRow kSettingsRows[] = {
    {"default 9600 8N2", {9600, 8, 2, 0}, kOk, CS8 | CSTOPB, B9600},
    {"odd parity", {9600, 8, 0, 1}, kOk, CS8 | PARENB | PARODD, B9600},
    {"even parity", {9600, 8, 0, 2}, kOk, CS8 | PARENB, B9600},
    {"mark parity", {9600, 8, 0, 3}, kOk, CS8 | PARENB | PARODD | CMSPAR, B9600},
    {"space parity", {9600, 8, 0, 4}, kOk, CS8 | PARENB | CMSPAR, B9600},
    {"parity code 5", {9600, 8, 0, 5}, kSetConfigFailed, 0, B0},
    {"parity high byte ignored", {9600, 8, 0, 0x0102}, kOk, CS8 | PARENB, B9600},
    {"5 data bits", {9600, 5, 0, 0}, kOk, CS5, B9600},
    {"6 data bits", {9600, 6, 0, 0}, kOk, CS6, B9600},
    {"7 data bits even", {9600, 7, 0, 2}, kOk, CS7 | PARENB, B9600},
    {"4 data bits", {9600, 4, 0, 0}, kSetConfigFailed, 0, B0},
    {"9 data bits", {9600, 9, 0, 0}, kSetConfigFailed, 0, B0},
    {"data bits high byte ignored", {9600, 0x0107, 0, 0}, kOk, CS7, B9600},
    {"one and a half stop bits with 5 data bits", {9600, 5, 1, 0}, kOk, CS5 | CSTOPB, B9600},
    {"one and a half stop bits with 8 data bits", {9600, 8, 1, 0}, kSetConfigFailed, 0, B0},
    {"two stop bits with 5 data bits", {9600, 5, 2, 0}, kSetConfigFailed, 0, B0},
    {"stop code 3", {9600, 8, 3, 0}, kSetConfigFailed, 0, B0},
    {"stop bits high byte ignored", {9600, 8, 0x0200, 0}, kOk, CS8, B9600},
    {"baud 0", {0, 8, 2, 0}, kSetConfigFailed, 0, B0},
    {"lowest standard rate", {50, 8, 2, 0}, kOk, CS8 | CSTOPB, B50},
    {"134 is 134.5", {134, 8, 2, 0}, kOk, CS8 | CSTOPB, B134},
    {"highest standard rate", {57600, 8, 2, 0}, kOk, CS8 | CSTOPB, B57600},
    {"custom rate", {12345, 8, 2, 0}, kOk, CS8 | CSTOPB, B0},
    {"custom rate at the top", {65535, 8, 2, 0}, kOk, CS8 | CSTOPB, B0},
};

// A record in which every flag is set, so that each one the mapping must
// clear is seen cleared.
termios Dirty() {
  termios t;
  std::memset(&t, 0xFF, sizeof t);
  return t;
}

TEST(ApplyLineSettings, MapsTheCodes) {
  for (const SettingsRow& row : kSettingsRows) {
    SCOPED_TRACE(row.name);
    termios t = Dirty();
    bool custom = false;
    ASSERT_EQ(ApplyLineSettings(t, row.settings, custom), row.status);
    if (row.status != kOk) continue;
    EXPECT_EQ(t.c_cflag & kFrameBits, row.frame);
    EXPECT_EQ(custom, row.speed == B0);
    if (row.speed != B0) {
      EXPECT_EQ(cfgetospeed(&t), row.speed);
      EXPECT_EQ(cfgetispeed(&t), row.speed);
    }
  }
}

// The line discipline passes a byte received with a parity or framing error
// unchanged only while input checking is off: with INPCK it becomes 0x00,
// with IGNPAR it is dropped, with PARMRK it arrives as FF 00 and the byte,
// and with PARMRK a true FF doubles.
TEST(ApplyLineSettings, MakesTheLineRawPassingBytesWithParityErrorsUnchanged) {
  for (const SettingsRow& row : kSettingsRows) {
    if (row.status != kOk) continue;
    SCOPED_TRACE(row.name);
    termios t = Dirty();
    bool custom = false;
    ASSERT_EQ(ApplyLineSettings(t, row.settings, custom), kOk);
    for (tcflag_t flag : {IGNBRK, BRKINT, INPCK, PARMRK, IGNPAR, ISTRIP, INLCR, IGNCR, ICRNL, IXON, IXOFF, IXANY}) {
      EXPECT_FALSE(t.c_iflag & flag) << "input flag " << std::hex << flag;
    }
    EXPECT_FALSE(t.c_oflag & OPOST);
    for (tcflag_t flag : {ICANON, ECHO, ECHONL, ISIG, IEXTEN}) {
      EXPECT_FALSE(t.c_lflag & flag) << "local flag " << std::hex << flag;
    }
    EXPECT_FALSE(t.c_cflag & CRTSCTS) << "no CTS flow control unless the line-control word asks";
    EXPECT_TRUE(t.c_cflag & CREAD);
    EXPECT_TRUE(t.c_cflag & CLOCAL);
    EXPECT_EQ(t.c_cc[VMIN], 1);
    EXPECT_EQ(t.c_cc[VTIME], 0);
  }
}

struct ControlRow {
  LineControl bits;
  LineControlPlan plan;
};

TEST(DecodeLineControl, TestsTheBitsInOrder) {
  const ControlRow rows[] = {
      {0x0303, {Dtr::kOn, Rts::kOn}},      {0x0000, {Dtr::kOff, Rts::kOff}},
      {0x0100, {Dtr::kOn, Rts::kOff}},     {0x0001, {Dtr::kOn, Rts::kOff}},
      {0x0200, {Dtr::kOff, Rts::kOn}},     {0x8000, {Dtr::kHandshake, Rts::kOff}},
      {0x8101, {Dtr::kOn, Rts::kOff}},     {0x1000, {Dtr::kOff, Rts::kHandshake}},
      {0x2000, {Dtr::kOff, Rts::kToggle}}, {0x3000, {Dtr::kOff, Rts::kHandshake}},
      {0x3002, {Dtr::kOff, Rts::kOn}},     {0x8202, {Dtr::kHandshake, Rts::kOn}},
  };
  for (const ControlRow& row : rows) {
    EXPECT_EQ(DecodeLineControl(row.bits), row.plan) << "line control 0x" << std::hex << row.bits;
  }
}

}  // namespace
}  // namespace tavro::serial
