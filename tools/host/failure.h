// A data command that failed, turned into an Error whose reason a program can
// act on. The driver says what went wrong in its log lines; the lines of the
// last attempt decide, since that is the state the line was left in.
#pragma once

#include <tavro/host.hpp>

#include <string>
#include <vector>

namespace tavro::host {

// What the library knows of the port beside the driver's lines.
enum class PortState { kUp, kGone };

// `result` is KovMain's non-zero result of a read or write of `operand`.
Error TransactionError(int32_t result, std::vector<LogLine> log, const std::string& operand, PortState port,
                       const std::string& port_shown);

}  // namespace tavro::host
