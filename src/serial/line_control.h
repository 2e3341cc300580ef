// What the line-control word asks of DTR and RTS. Platform-free, so that each
// platform's open applies the same reading of the bits.
#pragma once

#include <tavro/kov.h>

namespace tavro::serial {

enum class Dtr { kOff, kOn, kHandshake };
enum class Rts { kOff, kOn, kHandshake, kToggle };

struct LineControlPlan {
  Dtr dtr;
  Rts rts;
  bool operator==(const LineControlPlan&) const = default;
};

// The bits are tested in a fixed order: "on" wins over the handshakes, and the
// RTS handshake over the RTS toggle.
constexpr LineControlPlan DecodeLineControl(LineControl bits) {
  LineControlPlan plan{Dtr::kOff, Rts::kOff};
  if (bits & KOV_DTR_ON) {
    plan.dtr = Dtr::kOn;
  } else if (bits & KOV_DTR_HANDSHAKE) {
    plan.dtr = Dtr::kHandshake;
  }
  if (bits & KOV_RTS_ON) {
    plan.rts = Rts::kOn;
  } else if (bits & KOV_RTS_HANDSHAKE) {
    plan.rts = Rts::kHandshake;
  } else if (bits & KOV_RTS_TOGGLE) {
    plan.rts = Rts::kToggle;
  }
  return plan;
}

}  // namespace tavro::serial
