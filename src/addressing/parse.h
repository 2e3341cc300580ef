// The operand address parser shared by the single and block address checks.
#pragma once

#include <tavro/kov.h>

namespace tavro::addressing {

// Checks the operand text of the request's ParseRequest against the address
// grammar and the limits of the instance's PLC model and writes the
// descriptor. Returns 0 when accepted; 1 with one log line when refused, the
// descriptor then being written only as far as the checks got.
int32_t Parse(KovRequest& request);

}  // namespace tavro::addressing
