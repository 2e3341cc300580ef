// The Telnet layer of an RFC 2217 connection to a serial device server:
// data with every 0xFF byte doubled, option negotiation, and the
// COM-PORT-OPTION subnegotiations that set the server's serial line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavro::host::telnet {

constexpr uint8_t kIac = 255;
constexpr uint8_t kDont = 254;
constexpr uint8_t kDo = 253;
constexpr uint8_t kWont = 252;
constexpr uint8_t kWill = 251;
constexpr uint8_t kSb = 250;
constexpr uint8_t kSe = 240;

constexpr uint8_t kBinary = 0;
constexpr uint8_t kSuppressGoAhead = 3;
constexpr uint8_t kComPort = 44;

// COM-PORT-OPTION commands from the client; the server answers each with
// the same code plus kServerOffset and the value it put in place.
enum ComPortCommand : uint8_t {
  kSignature = 0,
  kSetBaud = 1,
  kSetDataSize = 2,
  kSetParity = 3,
  kSetStopSize = 4,
  kSetControl = 5,
  kPurgeData = 12,
};
constexpr uint8_t kServerOffset = 100;

// SET-CONTROL values.
constexpr uint8_t kNoFlowControl = 1;
constexpr uint8_t kDtrOn = 8;
constexpr uint8_t kDtrOff = 9;
constexpr uint8_t kRtsOn = 11;
constexpr uint8_t kRtsOff = 12;

// PURGE-DATA values: the server's buffers, as seen from its serial side.
constexpr uint8_t kPurgeReceived = 1;
constexpr uint8_t kPurgeToSend = 2;

void AppendEscaped(std::vector<uint8_t>& out, const uint8_t* data, size_t count);
void AppendNegotiation(std::vector<uint8_t>& out, uint8_t verb, uint8_t option);
void AppendComPort(std::vector<uint8_t>& out, uint8_t command, const std::vector<uint8_t>& value);

struct Command {
  uint8_t verb = 0;  // kWill, kWont, kDo, kDont, or kSb
  uint8_t option = 0;
  std::vector<uint8_t> payload;  // kSb: the bytes after the option, unescaped
};

// Splits what the server sends into data and commands; a command cut by a
// packet boundary is finished by the next Feed.
class Decoder {
 public:
  void Feed(const uint8_t* bytes, size_t count, std::vector<uint8_t>& data, std::vector<Command>& commands);

 private:
  enum class State { kData, kAfterIac, kAfterVerb, kInSb, kInSbAfterIac };
  State state_ = State::kData;
  uint8_t verb_ = 0;
  std::vector<uint8_t> sb_;
};

}  // namespace tavro::host::telnet
