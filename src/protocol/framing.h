// Telegram framing: the layout of the telegrams the driver sends and expects,
// their block check, the byte order of their data, and the two routines
// through which the transactions use the line. Neither routine retries,
// purges or waits on its own: retrying and purging belong to the
// transactions, waiting to the serial layer.
#pragma once

#include <tavro/kov.h>

#include <cstdint>

namespace tavro::protocol {

constexpr uint8_t kLeadByte = 0x0C;
constexpr uint8_t kReadRequest = 0x82;
constexpr uint8_t kWriteRequest = 0x83;
constexpr uint8_t kDataTelegram = 0x14;
constexpr uint8_t kAcknowledge = 0x06;

// A request telegram without its block check.
constexpr int32_t kRequestLength = 7;
// Bytes around the data of a data or response telegram, the check included.
constexpr int32_t kFrameOverhead = 5;

// A data or response telegram carrying `data_length` bytes, without its check.
constexpr int32_t FrameLength(int32_t data_length) { return data_length + kFrameOverhead - 1; }

// Byte 1 of every telegram the driver sends.
uint8_t PlcCode(uint8_t model);

// The exclusive-or of frame[1] to frame[n - 1]; byte 0 is never covered.
uint8_t BlockCheck(const uint8_t* frame, int32_t n);

// Copies `length` data bytes between a telegram and a host buffer, either
// way. Host buffers hold words low byte first, telegrams to and from a PS32
// high byte first: for PS32 words (`words`, an even length) the two bytes of
// each word are exchanged; everything else keeps its order.
void CopyData(uint8_t* to, const uint8_t* from, int32_t length, uint8_t model, bool words);

// Builds a request telegram (read or write request) for `length` data bytes
// from the PLC byte address `start` in tx[0..6]; addresses go high byte first
// on every model.
void BuildRequest(uint8_t* tx, uint8_t model, uint8_t request, uint16_t start, int32_t length);

// Builds the data telegram of a write in tx[0 .. FrameLength(length) - 1]
// from `length` bytes in host order (see CopyData).
void BuildDataTelegram(uint8_t* tx, uint8_t model, const uint8_t* data, int32_t length, bool words);

enum class SendResult : int32_t {
  kSent = 0,    // every byte written
  kFailed = 2,  // the write failed or was short
};

// Stores the block check of the n bytes in buffer[n] and writes the n + 1
// bytes.
SendResult Send(uint8_t* buffer, int32_t n, KovPort& port);

enum class ReceiveResult : int32_t {
  kComplete = 0,  // all bytes arrived, the check is right
  kBadCheck = 1,  // all bytes arrived, the check is wrong (logged)
  kShort = 2,     // fewer bytes arrived; n holds how many
};

// Reads a reply of n + 1 bytes (n = 0: one acknowledgement byte without a
// check) into buffer.
ReceiveResult Receive(uint8_t* buffer, int32_t& n, KovPort& port);

// When an answer's first byte was read, and how many of the bytes after it
// were waiting then.
struct FirstByte {
  int64_t read_us = -1;  // serial::MonotonicMicroseconds; negative when not read
  int32_t waiting = 0;
};

// The same, reading the first byte on its own to note `first`.
ReceiveResult Receive(uint8_t* buffer, int32_t& n, KovPort& port, FirstByte& first);

}  // namespace tavro::protocol
