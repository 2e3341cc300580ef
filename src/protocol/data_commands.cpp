// The SUCOM-A protocol: telegram framing (framing.*), the host's I/O request
// (io_request.*), the read and write transactions (transactions.*, read.cpp,
// write.cpp) and, here, the four data commands of the command table: each
// runs its transaction and logs a result other than 0 once more.
#include <tavro/log_texts.h>

#include "entry/commands.h"
#include "protocol/transactions.h"

namespace tavro {
namespace {

// The texts are fixed, blanks and all (see err in kov.h).
int32_t Logged(int32_t result, protocol::Transaction transaction, protocol::Transfer transfer) {
  if (result == KOV_RESULT_OK) return result;
  const bool single = transfer == protocol::Transfer::kSingle;
  if (transaction == protocol::Transaction::kRead) {
    err(KOV_LOG_DETAIL,
        single ? "TAVRO> SingleRead() , " KOV_TEXT_RESULT " %d" : "TAVRO> BlockRead(), " KOV_TEXT_RESULT " %d", result);
  } else {
    err(KOV_LOG_DETAIL,
        single ? "TAVRO> SingleWrite() , " KOV_TEXT_RESULT " %d" : "TAVRO> BlockWrite() , " KOV_TEXT_RESULT " %d",
        result);
  }
  return result;
}

int32_t Read(KovRequest& request, protocol::Transfer transfer) {
  return Logged(protocol::DoRead(request, transfer), protocol::Transaction::kRead, transfer);
}

int32_t Write(KovRequest& request, protocol::Transfer transfer) {
  return Logged(protocol::DoWrite(request, transfer), protocol::Transaction::kWrite, transfer);
}

}  // namespace

int32_t SingleRead(KovRequest& request) { return Read(request, protocol::Transfer::kSingle); }
int32_t BlockRead(KovRequest& request) { return Read(request, protocol::Transfer::kBlock); }
int32_t SingleWrite(KovRequest& request) { return Write(request, protocol::Transfer::kSingle); }
int32_t BlockWrite(KovRequest& request) { return Write(request, protocol::Transfer::kBlock); }

}  // namespace tavro
