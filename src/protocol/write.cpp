#include "entry/commands.h"
#include "protocol/framing.h"
#include "protocol/operand.h"
#include "protocol/transactions.h"
#include "serial/serial.h"

namespace tavro {
namespace protocol {
namespace {

bool Refused(const IoRequest& io, bool single) {
  switch (CheckRequest(io, single)) {
    case Refusal::kNone:
      return false;
    case Refusal::kNoText:
      err(KOV_LOG_DETAIL, "TAVRO> DoWrite() no operand text");
      break;
    case Refusal::kNoBuffer:
      err(KOV_LOG_DETAIL, "TAVRO> DoWrite() no value buffer '%s'", io.text);
      break;
    case Refusal::kBadDescriptor:
      err(KOV_LOG_DETAIL, "TAVRO> DoWrite() invalid address descriptor '%s'", io.text);
      break;
    case Refusal::kBadBlockSize:
      err(KOV_LOG_DETAIL, "TAVRO> DoWrite() invalid block size %d '%s'", io.count, io.text);
      break;
  }
  return true;
}

// Reads the byte that holds the bit and returns it with the bit set (any
// non-zero value word) or cleared. The host's bit number and value word are
// as it passed them when this returns, whatever the read did.
bool ReadModifyWrite(KovRequest& request, IoRequest& io, uint16_t& value) {
  const int32_t bit = io.descriptor.bit;
  const uint16_t wanted = value;
  io.descriptor.bit = -1;
  const int32_t read = SingleRead(request);
  io.descriptor.bit = bit;
  if (read != KOV_RESULT_OK) {
    err(KOV_LOG_DETAIL, "TAVRO> DoWrite() SingleRead for read-modify-write failed '%s'", io.text);
    return false;
  }
  const uint16_t current = ValueWord(io);
  const auto mask = static_cast<uint16_t>(1u << bit);
  value = wanted != 0 ? static_cast<uint16_t>(current | mask) : static_cast<uint16_t>(current & ~mask);
  PutValueWord(io, wanted);
  return true;
}

// Fills tx[4..] with the data bytes: words high byte first to a PS32 and low
// byte first to a PS306/PS316. The host's buffer is only read.
void PutData(uint8_t* out, const IoRequest& io, bool single, uint16_t value, bool ps32) {
  const bool word = io.descriptor.width == 16;
  if (single) {
    if (!word) {
      out[0] = static_cast<uint8_t>(value);
    } else if (ps32) {
      out[0] = static_cast<uint8_t>(value >> 8);
      out[1] = static_cast<uint8_t>(value);
    } else {
      out[0] = static_cast<uint8_t>(value);
      out[1] = static_cast<uint8_t>(value >> 8);
    }
    return;
  }
  const auto* buffer = static_cast<const uint8_t*>(io.data);
  const int32_t length = DataLength(io);
  if (word && ps32) {
    for (int32_t i = 0; i < length; i += 2) {
      out[i] = buffer[i + 1];
      out[i + 1] = buffer[i];
    }
  } else {
    for (int32_t i = 0; i < length; ++i) out[i] = buffer[i];
  }
}

}  // namespace

int32_t DoWrite(KovRequest& request, int32_t command) {
  DriverInstance& instance = *request.instance;
  if (!serial::IsOpen(instance.port)) return KOV_RESULT_REFUSED;
  auto& io = *static_cast<IoRequest*>(request.params);
  const bool single = command == kSingleWrite;
  if (Refused(io, single)) return KOV_RESULT_REFUSED;

  uint16_t value = 0;
  if (single) {
    value = ValueWord(io);
    if (io.descriptor.bit != -1 && !ReadModifyWrite(request, io, value)) return KOV_RESULT_FAILED;
  }
  const bool ps32 = instance.model == KOV_MODEL_PS32;

  // A late permission or confirmation from an earlier exchange must not be
  // taken for this one's.
  serial::DiscardStaleInput(instance.port);
  for (int32_t attempt = 1; attempt <= kAttempts; ++attempt) {
    if (attempt > 1) serial::PurgeInput(instance.port);
    if (single) io.count = 1;
    const int32_t length = DataLength(io);
    BuildRequest(instance.tx, instance.model, kWriteRequest, StartAddress(io.descriptor), length);
    if (Send(instance.tx, kRequestLength, instance.port) != 0) {
      err(KOV_LOG_DETAIL, "TAVRO> DoWrite() error sending write request, retry %d '%s'", attempt, io.text);
      continue;
    }
    int32_t expected = 0;
    if (Receive(instance.rx, expected, instance.port) != 0) {
      err(KOV_LOG_DETAIL, "TAVRO> DoWrite() error receiving permission, retry %d '%s'", attempt, io.text);
      continue;
    }
    if (instance.rx[0] != kAcknowledge) {
      err(KOV_LOG_DETAIL, "TAVRO> DoWrite() write not allowed retry %d, nack code %d, '%s'", attempt,
          static_cast<int32_t>(instance.rx[0]), io.text);
      continue;
    }
    instance.tx[0] = kLeadByte;
    instance.tx[1] = PlcCode(instance.model);
    instance.tx[2] = kDataTelegram;
    instance.tx[3] = static_cast<uint8_t>(length);
    PutData(instance.tx + 4, io, single, value, ps32);
    if (Send(instance.tx, length + kFrameOverhead - 1, instance.port) != 0) {
      err(KOV_LOG_DETAIL, "TAVRO> DoWrite() error sending write data, retry %d '%s'", attempt, io.text);
      continue;
    }
    expected = 0;
    if (Receive(instance.rx, expected, instance.port) != 0) {
      err(KOV_LOG_DETAIL, "TAVRO> DoWrite() error receiving confirmation, retry %d '%s'", attempt, io.text);
      continue;
    }
    if (instance.rx[0] != kAcknowledge) {
      err(KOV_LOG_DETAIL, "TAVRO> DoWrite() write not succeeded retry %d, nack code %d, '%s'", attempt,
          static_cast<int32_t>(instance.rx[0]), io.text);
      continue;
    }
    return KOV_RESULT_OK;
  }
  return KOV_RESULT_FAILED;
}

}  // namespace protocol

int32_t SingleWrite(KovRequest& request) {
  const int32_t result = protocol::DoWrite(request, protocol::kSingleWrite);
  if (result != KOV_RESULT_OK) err(KOV_LOG_DETAIL, "TAVRO> SingleWrite() , ret val is %d", result);
  return result;
}

int32_t BlockWrite(KovRequest& request) {
  const int32_t result = protocol::DoWrite(request, KOV_BLOCK_WRITE);
  if (result != KOV_RESULT_OK) err(KOV_LOG_DETAIL, "TAVRO> BlockWrite() , ret val is %d", result);
  return result;
}

}  // namespace tavro
