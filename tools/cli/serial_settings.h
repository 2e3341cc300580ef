// The driver's line codes (LineSettings) as the tools' line layer names them.
#pragma once

#include <tavro/kov.h>

#include "line/device.h"

namespace tavro::cli {

line::SerialSettings SerialFrom(const LineSettings& settings);

}  // namespace tavro::cli
