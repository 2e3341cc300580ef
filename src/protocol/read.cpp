#include <tavro/log_texts.h>

#include "protocol/framing.h"
#include "protocol/io_request.h"
#include "protocol/line_timing.h"
#include "protocol/transactions.h"
#include "serial/serial.h"

namespace tavro::protocol {
namespace {

uint16_t SingleByteValue(const IoRequest& io, uint8_t byte) {
  if (io.descriptor.bit != -1) return static_cast<uint16_t>((byte >> io.descriptor.bit) & 1);
  if (io.kind == KOV_KIND_SIGNED_BYTE) return static_cast<uint16_t>(static_cast<int8_t>(byte));
  return byte;
}

// One exchange: the read request, the response telegram, its data stored.
bool ReadAttempt(KovRequest& request, IoRequest& io, Transfer transfer, int32_t number) {
  DriverInstance& instance = *request.instance;
  const int32_t length = DataLength(io);
  BuildRequest(instance.tx, instance.model, kReadRequest, StartAddress(io.descriptor), length);
  const int64_t started = RequestStart();
  if (Send(instance.tx, kRequestLength, instance.port) != SendResult::kSent) {
    err(KOV_LOG_DETAIL, "TAVRO> DoRead() error sending data," KOV_TEXT_RETRY "%d '%s'", number, io.text);
    return false;
  }
  int32_t expected = FrameLength(length);
  const TimedAnswer answer = ReceiveAnswer(instance, instance.rx, expected, started, kRequestLength + 1);
  if (answer.received != ReceiveResult::kComplete) {
    err(KOV_LOG_DETAIL, "TAVRO> DoRead() error receiving data," KOV_TEXT_RETRY "%d '%s'", number, io.text);
    return false;
  }
  if (answer.timing == AnswerTiming::kTooSoon) {
    err(KOV_LOG_DETAIL, "TAVRO> DoRead() stale reply," KOV_TEXT_RETRY "%d '%s'", number, io.text);
    return false;
  }
  return StoreData(request, instance.rx, transfer);
}

}  // namespace

bool StoreData(KovRequest& request, const uint8_t* telegram, Transfer transfer) {
  auto& io = *static_cast<IoRequest*>(request.params);
  const int32_t length = DataLength(io);
  if (telegram[3] != length) {
    err(KOV_LOG_DETAIL, "TAVRO> StoreData() invalid data size '%s'", io.text);
    return false;
  }
  const uint8_t* data = telegram + 4;
  const uint8_t model = request.instance->model;
  const bool words = KovIsWordOperand(&io.descriptor);
  if (transfer == Transfer::kBlock) {
    CopyData(static_cast<uint8_t*>(io.data), data, length, model, words);
  } else if (words) {
    uint8_t value[2];
    CopyData(value, data, 2, model, words);
    PutValueWord(io, static_cast<uint16_t>(value[0] | value[1] << 8));
  } else {
    PutValueWord(io, SingleByteValue(io, data[0]));
  }
  return true;
}

int32_t DoRead(KovRequest& request, Transfer transfer) {
  IoRequest* io = Admit(request, transfer, Transaction::kRead);
  if (io == nullptr) return KOV_RESULT_REFUSED;
  return RunAttempts(*request.instance, *io, transfer,
                     [&](int32_t number) { return ReadAttempt(request, *io, transfer, number); });
}

}  // namespace tavro::protocol
