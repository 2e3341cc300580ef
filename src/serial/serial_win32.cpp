// The serial port layer on Windows: the communications functions of the
// Win32 API on a synchronous, unshared handle.
//
// The read time-out lives in the port's own COMMTIMEOUTS, so KovPort carries
// only the handle's value; its timeout_ms stays 0.
#include <windows.h>

#include <climits>
#include <cstring>

#include "serial/line_control.h"
#include "serial/serial.h"

namespace tavro::serial {
namespace {

constexpr DWORD kQueueSize = 1200;
constexpr DWORD kDrainChunk = 512;
constexpr int32_t kDrainTimeout = 5;  // 10 ms units
constexpr int32_t kReadLimit = 65535;
constexpr char kErrorChar = static_cast<char>(0xFC);

HANDLE Handle(const KovPort& port) { return reinterpret_cast<HANDLE>(port.handle); }

int32_t CloseWith(HANDLE handle, int32_t status, KovPort& port) {
  ::CloseHandle(handle);
  port = kNoPort;
  return status;
}

void SetDtrControl(DCB& dcb, Dtr dtr) {
  switch (dtr) {
    case Dtr::kOn:
      dcb.fDtrControl = DTR_CONTROL_ENABLE;
      return;
    case Dtr::kHandshake:
      dcb.fDtrControl = DTR_CONTROL_HANDSHAKE;
      return;
    case Dtr::kOff:
      dcb.fDtrControl = DTR_CONTROL_DISABLE;
      return;
  }
}

void SetRtsControl(DCB& dcb, Rts rts) {
  switch (rts) {
    case Rts::kOn:
      dcb.fRtsControl = RTS_CONTROL_ENABLE;
      return;
    case Rts::kHandshake:
      dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
      return;
    case Rts::kToggle:
      dcb.fRtsControl = RTS_CONTROL_TOGGLE;
      return;
    case Rts::kOff:
      dcb.fRtsControl = RTS_CONTROL_DISABLE;
      return;
  }
}

// Everything else in the block keeps what the port reported: the XON/XOFF
// limits and characters, EofChar, EvtChar, fTXContinueOnXoff.
void ApplySettings(DCB& dcb, const LineSettings& settings, LineControl line_control) {
  dcb.BaudRate = settings.baud;
  dcb.fBinary = TRUE;
  dcb.fParity = TRUE;  // checking stays on whatever the parity code
  dcb.fOutxCtsFlow = FALSE;
  dcb.fOutxDsrFlow = FALSE;
  const LineControlPlan plan = DecodeLineControl(line_control);
  SetDtrControl(dcb, plan.dtr);
  dcb.fDsrSensitivity = FALSE;
  dcb.fOutX = FALSE;
  dcb.fInX = FALSE;
  dcb.fErrorChar = FALSE;  // a byte with a parity error is passed on unchanged
  dcb.fNull = FALSE;
  SetRtsControl(dcb, plan.rts);
  dcb.fAbortOnError = FALSE;
  dcb.ByteSize = static_cast<BYTE>(settings.data_bits & 0xFF);
  dcb.Parity = static_cast<BYTE>(settings.parity & 0xFF);
  dcb.StopBits = static_cast<BYTE>(settings.stop_bits & 0xFF);
  dcb.ErrorChar = kErrorChar;
}

// A negative time-out, or one too long for the milliseconds to fit, is as
// long as the port can wait while the previous value still reads back as a
// 10 ms count.
DWORD TimeoutMs(int32_t timeout) {
  if (timeout < 0 || timeout > INT32_MAX / 10) return INT32_MAX;
  return static_cast<DWORD>(timeout) * 10;
}

}  // namespace

uint32_t HandleNumber(const KovPort& port) { return static_cast<uint32_t>(port.handle); }

int32_t OpenPort(const char* name, const LineSettings& settings, LineControl line_control, KovPort& port) {
  port = kNoPort;
  if (name == nullptr) return kOpenFailed;
  // No sharing and no overlapped I/O: the port is this driver's alone, and
  // every call below completes before it returns.
  const HANDLE handle =
      ::CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE || handle == nullptr) return kOpenFailed;
  port = KovPort{reinterpret_cast<uintptr_t>(handle), 0, 0};

  DCB dcb;
  std::memset(&dcb, 0, sizeof dcb);
  dcb.DCBlength = sizeof dcb;
  if (!::GetCommState(handle, &dcb)) return CloseWith(handle, kGetConfigFailed, port);

  COMMTIMEOUTS timeouts;
  timeouts.ReadIntervalTimeout = 0;
  timeouts.ReadTotalTimeoutMultiplier = 0;
  timeouts.ReadTotalTimeoutConstant = static_cast<DWORD>(kOpenReadTimeoutMs);
  timeouts.WriteTotalTimeoutMultiplier = 0;
  timeouts.WriteTotalTimeoutConstant = 0;
  if (!::SetCommTimeouts(handle, &timeouts)) return CloseWith(handle, kOpenFailed, port);

  ApplySettings(dcb, settings, line_control);
  if (!::SetCommState(handle, &dcb)) return CloseWith(handle, kSetConfigFailed, port);

  ::SetupComm(handle, kQueueSize, kQueueSize);  // a request the driver can do without
  return kOk;
}

int32_t ClosePort(const KovPort& port) {
  if (!IsOpen(port)) return kIoFailed;
  return ::CloseHandle(Handle(port)) ? kOk : kIoFailed;
}

int32_t SetReadTimeout(KovPort& port, int32_t timeout) {
  if (!IsOpen(port)) return 0;
  COMMTIMEOUTS timeouts;
  if (!::GetCommTimeouts(Handle(port), &timeouts)) return 0;
  const DWORD previous = timeouts.ReadTotalTimeoutConstant;
  const DWORD wanted = TimeoutMs(timeout);
  if (previous != wanted) {
    timeouts.ReadTotalTimeoutConstant = wanted;
    if (!::SetCommTimeouts(Handle(port), &timeouts)) return 0;
  }
  // A time-out set by someone else may exceed what a 10 ms count can hold.
  const DWORD previous_units = previous / 10;
  return previous_units > INT32_MAX ? INT32_MAX : static_cast<int32_t>(previous_units);
}

void PurgeInput(KovPort& port) {
  if (!IsOpen(port)) return;
  DWORD errors = 0;
  COMSTAT status;
  std::memset(&status, 0, sizeof status);
  // A failed query counts as waiting input.
  if (::ClearCommError(Handle(port), &errors, &status) && status.cbInQue == 0) return;
  const int32_t previous = SetReadTimeout(port, kDrainTimeout);
  uint8_t scratch[kDrainChunk];
  DWORD got = 0;
  while (::ReadFile(Handle(port), scratch, kDrainChunk, &got, nullptr) && got == kDrainChunk) {
  }
  // SetReadTimeout answers 0 alike for a port without a time-out, for one
  // below 10 ms and for a failed call. Restoring "no limit" after a failed
  // call could leave every later read waiting for ever, so the drain's 50 ms
  // stays: a port without a time-out keeps 50 ms from its first purge on.
  if (previous != 0) SetReadTimeout(port, previous);
}

void DiscardStaleInput(KovPort& port) {
  if (!IsOpen(port)) return;
  DWORD errors = 0;
  COMSTAT status;
  std::memset(&status, 0, sizeof status);
  if (::ClearCommError(Handle(port), &errors, &status) && status.cbInQue == 0) return;
  ::PurgeComm(Handle(port), PURGE_RXCLEAR);
}

int32_t BytesWaiting(KovPort& port) {
  if (!IsOpen(port)) return 0;
  DWORD errors = 0;
  COMSTAT status;
  std::memset(&status, 0, sizeof status);
  if (!::ClearCommError(Handle(port), &errors, &status)) return 0;
  return static_cast<int32_t>(status.cbInQue);
}

void AwaitQuiet(KovPort& port, int32_t quiet_ms) {
  if (!IsOpen(port) || quiet_ms <= 0) return;
  const int32_t previous = SetReadTimeout(port, (quiet_ms + 9) / 10);
  const int64_t give_up = MonotonicMicroseconds() + int64_t{quiet_ms} * 8 * 1000;
  // A byte at a time, so that each wait counts from the last byte that came.
  uint8_t byte = 0;
  DWORD got = 0;
  while (::ReadFile(Handle(port), &byte, 1, &got, nullptr) && got == 1 && MonotonicMicroseconds() < give_up) {
  }
  // As in PurgeInput: a failed call leaves the shorter time-out rather than none.
  if (previous != 0) SetReadTimeout(port, previous);
}

int64_t MonotonicMicroseconds() {
  LARGE_INTEGER frequency;
  LARGE_INTEGER now;
  ::QueryPerformanceFrequency(&frequency);
  ::QueryPerformanceCounter(&now);
  return static_cast<int64_t>(now.QuadPart / frequency.QuadPart * 1000000 +
                              now.QuadPart % frequency.QuadPart * 1000000 / frequency.QuadPart);
}

int32_t WriteBytes(KovPort& port, const uint8_t* bytes, int32_t count, int32_t& written) {
  if (!IsOpen(port) || count < 0) return kIoFailed;
  DWORD done = 0;
  if (!::WriteFile(Handle(port), bytes, static_cast<DWORD>(count), &done, nullptr)) return kIoFailed;
  written = static_cast<int32_t>(done);
  return done == static_cast<DWORD>(count) ? kOk : kShortWrite;
}

int32_t ReadBytes(KovPort& port, uint8_t* buffer, int32_t count, int32_t& received) {
  received = 0;
  if (!IsOpen(port) || count < 0 || count > kReadLimit) return kIoFailed;
  while (received < count) {
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(count - received);
    if (!::ReadFile(Handle(port), buffer + received, want, &got, nullptr)) return kIoFailed;
    if (got == 0) return kIoFailed;  // the read time-out passed with nothing received
    received += static_cast<int32_t>(got);
  }
  return kOk;
}

}  // namespace tavro::serial
