// Why a port cannot be opened. The driver only says that opening failed, so
// after its failure the tool looks at the device itself: whether it exists,
// whether this user may open it, whether another process holds it, and
// otherwise which of the line settings it refuses.
#pragma once

#include <tavro/kov.h>

#include <string>

namespace tavro::cli {

// The cause as the rest of a message "cannot open port X: ...", with what to
// check, e.g. "it does not exist (check the device name)".
std::string PortProblem(const std::string& path, const LineSettings& settings);

// The other processes that have the device at `path` open, e.g.
// "pid 1823 (cat)", or "" for none. A process that reads the port without
// locking it takes the PLC's replies away from the driver.
std::string OtherProcessesOnPort(const std::string& path);

}  // namespace tavro::cli
