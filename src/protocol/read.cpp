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
      err(KOV_LOG_DETAIL, "TAVRO> DoRead() no operand text");
      break;
    case Refusal::kNoBuffer:
      err(KOV_LOG_DETAIL, "TAVRO> DoRead() no value buffer '%s'", io.text);
      break;
    case Refusal::kBadDescriptor:
      err(KOV_LOG_DETAIL, "TAVRO> DoRead() invalid address descriptor '%s'", io.text);
      break;
    case Refusal::kBadBlockSize:
      err(KOV_LOG_DETAIL, "TAVRO> DoRead() invalid block size %d '%s'", io.count, io.text);
      break;
  }
  return true;
}

uint16_t SingleByteValue(const IoRequest& io, uint8_t byte) {
  if (io.descriptor.bit != -1) return static_cast<uint16_t>((byte >> io.descriptor.bit) & 1);
  if (io.kind == KOV_KIND_SIGNED_BYTE) return static_cast<uint16_t>(static_cast<int8_t>(byte));
  return byte;
}

}  // namespace

int32_t StoreData(KovRequest& request, const uint8_t* telegram, int32_t command) {
  auto& io = *static_cast<IoRequest*>(request.params);
  const int32_t length = DataLength(io);
  if (telegram[3] != length) {
    err(KOV_LOG_DETAIL, "TAVRO> StoreData() invalid data size '%s'", io.text);
    return 1;
  }
  const uint8_t* data = telegram + 4;
  const bool ps32 = request.instance->model == KOV_MODEL_PS32;
  if (command == kSingleRead) {
    if (io.descriptor.width == 8) {
      PutValueWord(io, SingleByteValue(io, data[0]));
    } else {
      PutValueWord(io, static_cast<uint16_t>(ps32 ? data[0] << 8 | data[1] : data[1] << 8 | data[0]));
    }
    return 0;
  }
  auto* buffer = static_cast<uint8_t*>(io.data);
  if (ps32 && io.descriptor.width == 16) {
    // A PS32 sends each word high byte first; the host keeps words low byte first.
    for (int32_t i = 0; i < length; i += 2) {
      buffer[i] = data[i + 1];
      buffer[i + 1] = data[i];
    }
  } else {
    for (int32_t i = 0; i < length; ++i) buffer[i] = data[i];
  }
  return 0;
}

int32_t DoRead(KovRequest& request, int32_t command) {
  DriverInstance& instance = *request.instance;
  if (!serial::IsOpen(instance.port)) return KOV_RESULT_REFUSED;
  auto& io = *static_cast<IoRequest*>(request.params);
  const bool single = command == kSingleRead;
  if (Refused(io, single)) return KOV_RESULT_REFUSED;

  // A reply that came after its time-out, or came twice, would otherwise be
  // taken as the answer to this request: responses carry no address.
  serial::DiscardStaleInput(instance.port);
  for (int32_t attempt = 1; attempt <= kAttempts; ++attempt) {
    if (attempt > 1) serial::PurgeInput(instance.port);
    if (single) io.count = 1;
    const int32_t length = DataLength(io);
    BuildRequest(instance.tx, instance.model, kReadRequest, StartAddress(io.descriptor), length);
    if (Send(instance.tx, kRequestLength, instance.port) != 0) {
      err(KOV_LOG_DETAIL, "TAVRO> DoRead() error sending data, retry %d '%s'", attempt, io.text);
      continue;
    }
    int32_t expected = length + kFrameOverhead - 1;
    if (Receive(instance.rx, expected, instance.port) != 0) {
      err(KOV_LOG_DETAIL, "TAVRO> DoRead() error receiving data, retry %d '%s'", attempt, io.text);
      continue;
    }
    if (StoreData(request, instance.rx, command) != 0) continue;
    return KOV_RESULT_OK;
  }
  return KOV_RESULT_FAILED;
}

}  // namespace protocol

int32_t SingleRead(KovRequest& request) {
  const int32_t result = protocol::DoRead(request, protocol::kSingleRead);
  if (result != KOV_RESULT_OK) err(KOV_LOG_DETAIL, "TAVRO> SingleRead() , ret val is %d", result);
  return result;
}

int32_t BlockRead(KovRequest& request) {
  const int32_t result = protocol::DoRead(request, KOV_BLOCK_READ);
  if (result != KOV_RESULT_OK) err(KOV_LOG_DETAIL, "TAVRO> BlockRead(), ret val is %d", result);
  return result;
}

}  // namespace tavro
