#include "protocol/framing.h"

#include "serial/serial.h"

namespace tavro::protocol {

uint8_t PlcCode(uint8_t model) {
  static constexpr uint8_t kCodes[2] = {0x02, 0x03};
  // A block that never went through ColdStart may hold any model; it must
  // not index past the table.
  return kCodes[model == KOV_MODEL_PS32 ? 0 : 1];
}

uint8_t BlockCheck(const uint8_t* frame, int32_t n) {
  uint8_t check = 0;
  for (int32_t i = 1; i < n; ++i) check ^= frame[i];
  return check;
}

void CopyData(uint8_t* to, const uint8_t* from, int32_t length, uint8_t model, bool words) {
  if (words && model == KOV_MODEL_PS32) {
    for (int32_t i = 0; i < length; i += 2) {
      to[i] = from[i + 1];
      to[i + 1] = from[i];
    }
    return;
  }
  for (int32_t i = 0; i < length; ++i) to[i] = from[i];
}

void BuildRequest(uint8_t* tx, uint8_t model, uint8_t request, uint16_t start, int32_t length) {
  const auto end = static_cast<uint16_t>(start + length - 1);
  tx[0] = kLeadByte;
  tx[1] = PlcCode(model);
  tx[2] = request;
  tx[3] = static_cast<uint8_t>(start >> 8);
  tx[4] = static_cast<uint8_t>(start);
  tx[5] = static_cast<uint8_t>(end >> 8);
  tx[6] = static_cast<uint8_t>(end);
}

void BuildDataTelegram(uint8_t* tx, uint8_t model, const uint8_t* data, int32_t length, bool words) {
  tx[0] = kLeadByte;
  tx[1] = PlcCode(model);
  tx[2] = kDataTelegram;
  tx[3] = static_cast<uint8_t>(length);
  CopyData(tx + 4, data, length, model, words);
}

SendResult Send(uint8_t* buffer, int32_t n, KovPort& port) {
  buffer[n] = BlockCheck(buffer, n);
  int32_t written = 0;
  const int32_t status = serial::WriteBytes(port, buffer, n + 1, written);
  return status == serial::kOk && written == n + 1 ? SendResult::kSent : SendResult::kFailed;
}

namespace {

ReceiveResult Checked(const uint8_t* buffer, int32_t n) {
  if (n == 0) return ReceiveResult::kComplete;
  if (BlockCheck(buffer, n) == buffer[n]) return ReceiveResult::kComplete;
  err(KOV_LOG_DETAIL, "TAVRO> Receive() LRC error");
  return ReceiveResult::kBadCheck;
}

}  // namespace

ReceiveResult Receive(uint8_t* buffer, int32_t& n, KovPort& port) {
  int32_t received = 0;
  const int32_t status = serial::ReadBytes(port, buffer, n + 1, received);
  if (status != serial::kOk || received != n + 1) {
    n = received;
    return ReceiveResult::kShort;
  }
  return Checked(buffer, n);
}

ReceiveResult Receive(uint8_t* buffer, int32_t& n, KovPort& port, FirstByte& first) {
  int32_t received = 0;
  if (serial::ReadBytes(port, buffer, 1, received) != serial::kOk || received != 1) {
    n = 0;
    return ReceiveResult::kShort;
  }
  // The clock is read after the count: the bytes counted were all there by
  // then, so the time dates them however long the count took.
  if (n > 0) first.waiting = serial::BytesWaiting(port);
  first.read_us = serial::MonotonicMicroseconds();
  if (n == 0) return ReceiveResult::kComplete;
  int32_t rest = 0;
  const int32_t status = serial::ReadBytes(port, buffer + 1, n, rest);
  if (status != serial::kOk || rest != n) {
    n = 1 + rest;
    return ReceiveResult::kShort;
  }
  return Checked(buffer, n);
}

}  // namespace tavro::protocol
