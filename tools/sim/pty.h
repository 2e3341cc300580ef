// The pseudo-terminal lives in the line layer; this name stays for the code
// that reached it through the simulator.
#pragma once

#include "line/pty.h"

namespace tavro::sim {
using line::PtyPair;
}  // namespace tavro::sim
