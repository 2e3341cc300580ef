// serial_probe.exe: the Win32 serial layer alone, driven line by line from
// standard input by a test on the Linux side, which holds the other end of
// the line. One answer line per request line:
//   open NAME [BAUD DATA STOP PARITY LINECONTROL]  -> "open S"
//   opencom NAME                                   -> the layer's log line, then "opencom OK VALUE|null"
//   timeout UNITS                                  -> "timeout PREVIOUS"
//   write HEX                                      -> "write S WRITTEN"
//   read COUNT                                     -> "read S RECEIVED HEX"
//   purge                                          -> "purge"
//   discard                                        -> "discard"
//   close                                          -> "close S"
//   quit
#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "serial/serial.h"

using namespace tavro::serial;

// Receives the serial layer's log calls and prints each as one "[level] text" line, flushed at
// once, so that for opencom the test reads the log line before the answer line.
extern "C" void err(int32_t level, const char* format, ...) {
  std::printf("[%d] ", static_cast<int>(level));
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::printf("\n");
  std::fflush(stdout);
}

namespace {

// Gives the value 0 to 15 of one hex digit in either case, or -1 for any other character.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The format attribute lets the compiler check each call's arguments against its format string.
void Answer(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Ends every answer with a newline and a flush, so the test on the other end of the pipe gets one
// whole line per request.
void Answer(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::printf("\n");
  std::fflush(stdout);
}

// Caps the bytes of one read or write; a write line carries two hex digits per byte, hence the
// sizes of line and text.
constexpr int kMaxBytes = 4096;
uint8_t g_buffer[kMaxBytes];

}  // namespace

int main() {
  KovPort port = kNoPort;
  // Static, so these buffers of about 8 KB stay off the stack.
  static char line[2 * kMaxBytes + 64];
  static char text[2 * kMaxBytes + 1];
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
    line[std::strcspn(line, "\r\n")] = '\0';
    char word[16] = {};
    int offset = 0;
    // %n stores where the command word ends, so rest points at its arguments; blank lines are
    // skipped.
    if (std::sscanf(line, "%15s%n", word, &offset) != 1) continue;
    const char* rest = line + offset;
    const std::string_view command(word);
    int count = 0;
    if (command == "open") {
      // Defaults used when only NAME is given; LINECONTROL is read as hex, for example "0303".
      unsigned baud = 9600, data = 8, stop = 2, parity = 0, control = 0x0303;
      // The width 8192 keeps the name inside text's 8193 bytes.
      if (std::sscanf(rest, "%8192s %u %u %u %u %x", text, &baud, &data, &stop, &parity, &control) < 1) {
        Answer("usage open NAME [BAUD DATA STOP PARITY LINECONTROL]");
        continue;
      }
      const LineSettings settings{static_cast<uint16_t>(baud), static_cast<uint16_t>(data), static_cast<uint16_t>(stop),
                                  static_cast<uint16_t>(parity)};
      Answer("open %d", static_cast<int>(OpenPort(text, settings, static_cast<LineControl>(control), port)));
    } else if (command == "opencom" && std::sscanf(rest, "%11s", text) == 1) {
      PortConfig config{};
      std::memcpy(config.name, text, std::strlen(text));
      config.settings = LineSettings{9600, 8, 2, 0};
      config.line_control = 0x0303;
      port = OpenCom(config);
      if (IsOpen(port)) {
        Answer("opencom OK %llu", static_cast<unsigned long long>(port.handle));
      } else {
        Answer("opencom null");
      }
    } else if (command == "timeout" && std::sscanf(rest, "%d", &count) == 1) {
      Answer("timeout %d", static_cast<int>(SetReadTimeout(port, count)));
    } else if (command == "write" && std::sscanf(rest, "%8192s", text) == 1) {
      // Two digits per byte, with an odd last digit dropped: "0a1" gives length 1 and the byte
      // 0x0a.
      const int32_t length = static_cast<int32_t>(std::strlen(text) / 2);
      for (int32_t i = 0; i < length; ++i) {
        g_buffer[i] = static_cast<uint8_t>(HexValue(text[2 * i]) * 16 + HexValue(text[2 * i + 1]));
      }
      // Starts at -1, so the answer shows when the layer left the count unset.
      int32_t written = -1;
      const int32_t status = WriteBytes(port, g_buffer, length, written);
      Answer("write %d %d", static_cast<int>(status), static_cast<int>(written));
    } else if (command == "read" && std::sscanf(rest, "%d", &count) == 1 && count >= 0 && count <= kMaxBytes) {
      int32_t received = -1;
      const int32_t status = ReadBytes(port, g_buffer, count, received);
      std::printf("read %d %d ", static_cast<int>(status), static_cast<int>(received));
      // Prints only the received bytes as hex; Answer("%s", "") then ends the line and flushes it.
      for (int32_t i = 0; i < received; ++i) std::printf("%02x", g_buffer[i]);
      Answer("%s", "");
    } else if (command == "purge") {
      PurgeInput(port);
      Answer("purge");
    } else if (command == "discard") {
      DiscardStaleInput(port);
      Answer("discard");
    } else if (command == "close") {
      const int32_t status = ClosePort(port);
      // The port is cleared only on kOk, so after a failed close it still holds the handle.
      if (status == kOk) port = kNoPort;
      Answer("close %d", static_cast<int>(status));
    } else if (command == "quit") {
      break;
    } else {
      // Also covers known commands whose arguments did not parse, echoing the whole line.
      Answer("unknown %s", line);
    }
  }
  return 0;
}
