#include "protocol/transactions.h"

namespace tavro::protocol {
namespace {

// Logs the refusal of CheckRequest, if any, in the words of the transaction.
bool Refused(const IoRequest& io, Transfer transfer, Transaction transaction) {
  const bool read = transaction == Transaction::kRead;
  switch (CheckRequest(io, transfer)) {
    case Refusal::kNone:
      return false;
    case Refusal::kNoText:
      err(KOV_LOG_DETAIL, read ? "TAVRO> DoRead() no operand text" : "TAVRO> DoWrite() no operand text");
      break;
    case Refusal::kNoBuffer:
      err(KOV_LOG_DETAIL, read ? "TAVRO> DoRead() no value buffer '%s'" : "TAVRO> DoWrite() no value buffer '%s'",
          io.text);
      break;
    case Refusal::kBadDescriptor:
      err(KOV_LOG_DETAIL,
          read ? "TAVRO> DoRead() invalid address descriptor '%s'" : "TAVRO> DoWrite() invalid address descriptor '%s'",
          io.text);
      break;
    case Refusal::kBadBlockSize:
      err(KOV_LOG_DETAIL,
          read ? "TAVRO> DoRead() invalid block size %d '%s'" : "TAVRO> DoWrite() invalid block size %d '%s'", io.count,
          io.text);
      break;
  }
  return true;
}

}  // namespace

IoRequest* Admit(KovRequest& request, Transfer transfer, Transaction transaction) {
  if (!serial::IsOpen(request.instance->port)) return nullptr;
  auto& io = *static_cast<IoRequest*>(request.params);
  return Refused(io, transfer, transaction) ? nullptr : &io;
}

}  // namespace tavro::protocol
