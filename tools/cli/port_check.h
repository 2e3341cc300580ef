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

}  // namespace tavro::cli
