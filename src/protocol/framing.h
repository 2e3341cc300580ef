// Telegram framing: the layout of the telegrams the driver sends and expects,
// their block check, and the two routines through which the transactions use
// the line. Neither routine retries, purges or waits on its own: retrying and
// purging belong to the transactions, waiting to the serial layer.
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

// Byte 1 of every telegram the driver sends.
uint8_t PlcCode(uint8_t model);

// The exclusive-or of frame[1] to frame[n - 1]; byte 0 is never covered.
uint8_t BlockCheck(const uint8_t* frame, int32_t n);

// Builds a request telegram (read or write request) for `length` data bytes
// from the PLC byte address `start` in tx[0..6]; addresses go high byte first
// on every model.
void BuildRequest(uint8_t* tx, uint8_t model, uint8_t request, uint16_t start, int32_t length);

// Stores the block check of the n bytes in buffer[n] and writes the n + 1
// bytes. Returns 0 when all were written, 2 otherwise.
int32_t Send(uint8_t* buffer, int32_t n, KovPort& port);

// Reads a reply of n + 1 bytes (n = 0: one acknowledgement byte without a
// check) into buffer. Returns 0 when it is complete and its check is right,
// 1 when the check is wrong (logged), 2 when fewer bytes arrived; then n holds
// the number that did.
int32_t Receive(uint8_t* buffer, int32_t& n, KovPort& port);

}  // namespace tavro::protocol
