#include <tavro/log_texts.h>

#include "entry/commands.h"
#include "protocol/framing.h"
#include "protocol/io_request.h"
#include "protocol/line_timing.h"
#include "protocol/transactions.h"
#include "serial/serial.h"

namespace tavro::protocol {
namespace {

// Telegrams address whole bytes, so a bit is written by reading the byte
// that holds it first. The read goes through the SingleRead command itself,
// so that its failure is logged with the command's own "ret val" line.
// Returns the byte with the bit set (any non-zero value word) or cleared in
// `value`. The host's bit number and value word are as it passed them when
// this returns, whatever the read did.
bool ReadModifyWrite(KovRequest& request, IoRequest& io, uint16_t& value) {
  const int32_t bit = io.descriptor.bit;
  const uint16_t wanted = value;
  io.descriptor.bit = -1;
  const int32_t read = SingleRead(request);
  io.descriptor.bit = bit;
  if (read != KOV_RESULT_OK) {
    err(KOV_LOG_DETAIL, "TAVRO> DoWrite() " KOV_TEXT_RMW_READ_FAILED " '%s'", io.text);
    return false;
  }
  const uint16_t current = ValueWord(io);
  const auto mask = static_cast<uint16_t>(1u << bit);
  value = wanted != 0 ? static_cast<uint16_t>(current | mask) : static_cast<uint16_t>(current & ~mask);
  PutValueWord(io, wanted);
  return true;
}

// The two answers of the PLC in a write: its permission for the data
// telegram, and its confirmation of it.
enum class Answer { kPermission, kConfirmation };

// Receives the one-byte answer to the `sent` characters that went out from
// `started` on; false (logged) when none came, it came too soon to be the
// answer to them, or it refused.
bool Acknowledged(DriverInstance& instance, const IoRequest& io, Answer answer, int64_t started, int32_t sent,
                  int32_t number) {
  const bool permission = answer == Answer::kPermission;
  int32_t expected = 0;
  const TimedAnswer timed = ReceiveAnswer(instance, instance.rx, expected, started, sent);
  if (timed.received != ReceiveResult::kComplete) {
    err(KOV_LOG_DETAIL,
        permission ? "TAVRO> DoWrite() error receiving permission," KOV_TEXT_RETRY "%d '%s'"
                   : "TAVRO> DoWrite() error receiving confirmation," KOV_TEXT_RETRY "%d '%s'",
        number, io.text);
    return false;
  }
  if (timed.timing == AnswerTiming::kTooSoon) {
    err(KOV_LOG_DETAIL,
        permission ? "TAVRO> DoWrite() stale permission," KOV_TEXT_RETRY "%d '%s'"
                   : "TAVRO> DoWrite() stale confirmation," KOV_TEXT_RETRY "%d '%s'",
        number, io.text);
    return false;
  }
  if (instance.rx[0] == kAcknowledge) return true;
  err(KOV_LOG_DETAIL,
      permission ? "TAVRO> DoWrite() write not allowed" KOV_TEXT_RETRY "%d, nack code %d, '%s'"
                 : "TAVRO> DoWrite() write not succeeded" KOV_TEXT_RETRY "%d, nack code %d, '%s'",
      number, static_cast<int32_t>(instance.rx[0]), io.text);
  return false;
}

// One exchange: the write request, the permission, the data telegram built
// from `data` (`DataLength` bytes in host order), the confirmation.
bool WriteAttempt(DriverInstance& instance, const IoRequest& io, const uint8_t* data, int32_t number) {
  const int32_t length = DataLength(io);
  BuildRequest(instance.tx, instance.model, kWriteRequest, StartAddress(io.descriptor), length);
  const int64_t request_started = RequestStart();
  if (Send(instance.tx, kRequestLength, instance.port) != SendResult::kSent) {
    err(KOV_LOG_DETAIL, "TAVRO> DoWrite() error sending write request," KOV_TEXT_RETRY "%d '%s'", number, io.text);
    return false;
  }
  if (!Acknowledged(instance, io, Answer::kPermission, request_started, kRequestLength + 1, number)) return false;
  BuildDataTelegram(instance.tx, instance.model, data, length, KovIsWordOperand(&io.descriptor));
  const int64_t data_started = RequestStart();
  if (Send(instance.tx, FrameLength(length), instance.port) != SendResult::kSent) {
    err(KOV_LOG_DETAIL, "TAVRO> DoWrite() error sending write data," KOV_TEXT_RETRY "%d '%s'", number, io.text);
    return false;
  }
  return Acknowledged(instance, io, Answer::kConfirmation, data_started, FrameLength(length) + 1, number);
}

}  // namespace

int32_t DoWrite(KovRequest& request, Transfer transfer) {
  IoRequest* io = Admit(request, transfer, Transaction::kWrite);
  if (io == nullptr) return KOV_RESULT_REFUSED;

  // A block is sent from the host's buffer, which is only read; a single
  // value from two bytes of its own, low byte first like the buffer's words.
  const uint8_t* data = static_cast<const uint8_t*>(io->data);
  uint8_t single_value[2] = {};
  if (transfer == Transfer::kSingle) {
    uint16_t value = ValueWord(*io);
    if (io->descriptor.bit != -1 && !ReadModifyWrite(request, *io, value)) return KOV_RESULT_FAILED;
    single_value[0] = static_cast<uint8_t>(value);
    single_value[1] = static_cast<uint8_t>(value >> 8);
    data = single_value;
  }
  DriverInstance& instance = *request.instance;
  return RunAttempts(instance, *io, transfer,
                     [&](int32_t number) { return WriteAttempt(instance, *io, data, number); });
}

}  // namespace tavro::protocol
