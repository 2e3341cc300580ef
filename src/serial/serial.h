// The serial port layer: the only code that calls the operating system's
// serial services. One interface, one implementation per platform
// (serial_posix.cpp, serial_win32.cpp). It keeps no state: the open port is
// the KovPort value its callers store in DriverInstance.port.
#pragma once

#include <tavro/kov.h>

namespace tavro::serial {

// Statuses of the layer.
enum Status : int32_t {
  kOk = 0,
  kOpenFailed = 1,       // the open failed, or setting the time-outs failed
  kShortWrite = 2,       // fewer bytes written than asked
  kGetConfigFailed = 4,  // reading the port's configuration failed
  kSetConfigFailed = 5,  // setting the new configuration failed
  kIoFailed = 7,         // close, write or read failed, or a read returned no byte
};

// Total read time-out right after OpenPort, in milliseconds.
constexpr int32_t kOpenReadTimeoutMs = 1000;

inline constexpr KovPort kNoPort{0, 0, 0};
inline bool IsOpen(const KovPort& port) { return port.handle != 0; }

// The number "file handle %u" prints for an open port.
uint32_t HandleNumber(const KovPort& port);

// Opens `name` exclusively and configures it; on status 0 `port` holds the
// open port, on any other status nothing is left open.
int32_t OpenPort(const char* name, const LineSettings& settings, LineControl line_control, KovPort& port);

// OpenPort plus its log line; returns kNoPort on any failure.
KovPort OpenCom(const PortConfig& config);

int32_t ClosePort(const KovPort& port);

// Sets the total read time-out (10 ms units; 0 = no limit) and returns the
// previous one in 10 ms units, rounded down, or 0 when a platform call failed.
int32_t SetReadTimeout(KovPort& port, int32_t timeout);

// Clears the line-error state and discards waiting input.
void PurgeInput(KovPort& port);

// Throws away input that is already waiting, at once and without waiting for
// more; does nothing (one status query) when none is waiting. The PLC speaks
// only when spoken to, so whatever waits before a request is a late or
// repeated reply to an earlier one.
void DiscardStaleInput(KovPort& port);

// Reads and throws away whatever arrives until nothing has come for
// `quiet_ms`, or until 8 times that has passed on a line that never falls
// quiet. Waits even when nothing is waiting: an answer may still be on its way.
void AwaitQuiet(KovPort& port, int32_t quiet_ms);

// How many bytes are waiting to be read; 0 when the platform cannot tell.
int32_t BytesWaiting(KovPort& port);

// A clock that only runs forward, in microseconds from an arbitrary start.
int64_t MonotonicMicroseconds();

int32_t WriteBytes(KovPort& port, const uint8_t* bytes, int32_t count, int32_t& written);

// Reads exactly `count` bytes (at most 65535), each platform read having the
// full read time-out; fails with kIoFailed when one read receives nothing.
int32_t ReadBytes(KovPort& port, uint8_t* buffer, int32_t count, int32_t& received);

}  // namespace tavro::serial
