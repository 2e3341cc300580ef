#include "host/failure.h"

#include <tavro/log_texts.h>

#include "host/instance.h"

namespace tavro::host {
namespace {

bool Has(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// The lines that only repeat the outcome ("ret val is 2", the read-modify-write
// summary) say nothing of the cause.
bool IsSummary(const std::string& text) { return Has(text, KOV_TEXT_RESULT) || Has(text, KOV_TEXT_RMW_READ_FAILED); }

// The last line that names a cause, and the one before it.
const LogLine* Cause(const std::vector<LogLine>& log, const LogLine** before) {
  *before = nullptr;
  for (size_t i = log.size(); i-- > 0;) {
    if (IsSummary(log[i].text)) continue;
    if (i > 0) *before = &log[i - 1];
    return &log[i];
  }
  return nullptr;
}

}  // namespace

Error TransactionError(int32_t result, std::vector<LogLine> log, const std::string& operand, PortState port,
                       const std::string& port_shown) {
  Error error;
  const LogLine* before = nullptr;
  const LogLine* cause = Cause(log, &before);
  const std::string said = cause != nullptr ? " (" + WithoutPrefix(cause->text) + ")" : "";
  const std::string what = Upper(operand) + ": ";
  if (result == KOV_RESULT_REFUSED && cause == nullptr) {
    error.reason = Reason::kNotOpen;
    error.message = what + "the line has no open port; open or reopen it";
  } else if (result == KOV_RESULT_REFUSED) {
    error.reason = Reason::kOperandRefused;
    error.message = what + "refused by the driver" + said;
  } else if (cause != nullptr && Has(cause->text, "error sending")) {
    error.reason = Reason::kPortLost;
    error.message =
        what + "the port " + port_shown + " failed while sending" + said + "; check the device and reopen the line";
  } else if (cause != nullptr && (Has(cause->text, "write not allowed") || Has(cause->text, "write not succeeded"))) {
    error.reason = Reason::kWriteRefused;
    error.message = what + "the PLC refused the write on every attempt" + said +
                    "; check that the PLC accepts writes to this operand (run mode, protection)";
  } else if (cause != nullptr && (Has(cause->text, "invalid data size") ||
                                  (before != nullptr && Has(before->text, "Receive() LRC error")))) {
    error.reason = Reason::kBadBlockCheck;
    error.message = what + "the PLC's replies failed their checks on every attempt" + said +
                    "; check the line settings, the cable and interference";
  } else if (port == PortState::kGone) {
    error.reason = Reason::kPortLost;
    error.message = what + "the port " + port_shown + " is gone (unplugged or hung up)" + said +
                    "; reconnect it and reopen the line";
  } else {
    error.reason = Reason::kNoReply;
    error.message = what + "no reply from the PLC on every attempt" + said +
                    "; check the cable, that the PLC is on and the PLC model, baud rate and time-out";
  }
  error.log = std::move(log);
  return error;
}

}  // namespace tavro::host
