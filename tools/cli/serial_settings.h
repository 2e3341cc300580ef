// The driver's line codes (LineSettings) in the host library's words, which
// the line layer and the simulator share.
#pragma once

#include <tavro/kov.h>
#include <tavro/serial_settings.hpp>

namespace tavro::cli {

host::SerialSettings HostSettings(const LineSettings& settings);

}  // namespace tavro::cli
