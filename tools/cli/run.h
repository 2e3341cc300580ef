// Carries out a parsed command line: sets up the line (port, relay or
// simulator), starts the driver instance, checks every operand, and reads,
// writes or polls. Returns the exit code; throws Failure to give up with a
// message.
#pragma once

#include "cli/settings.h"

namespace tavro::cli {

int Run(const Settings& settings);

}  // namespace tavro::cli
