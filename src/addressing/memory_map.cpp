#include "addressing/memory_map.h"

#include <tavro/kov.h>

namespace tavro::addressing {
namespace {

struct AreaLayout {
  int32_t base;
  uint32_t highest_number;
};

constexpr AreaLayout Layout(uint8_t model, Area area) {
  const bool ps32 = model == KOV_MODEL_PS32;
  switch (area) {
    case Area::Inputs:
      return ps32 ? AreaLayout{0x6000, 63} : AreaLayout{0x4000, 63};
    case Area::Outputs:
      return ps32 ? AreaLayout{0x6080, 63} : AreaLayout{0x4180, 63};
    case Area::Markers:
      break;
  }
  return ps32 ? AreaLayout{0x3000, 4095} : AreaLayout{0x4080, 2172};
}

// PS306/PS316 markers 125 and up lie above the outputs, past the memory gap.
constexpr uint32_t kLastMarkerBelowGap = 124;
constexpr int32_t kGapSize = 0x4200 - kGapFirstByte;

}  // namespace

bool IsKnownModel(uint8_t model) { return model == KOV_MODEL_PS32 || model == KOV_MODEL_PS306_PS316; }

uint32_t HighestOperandNumber(uint8_t model, Area area) { return Layout(model, area).highest_number; }

int32_t ByteAddress(uint8_t model, Area area, uint32_t number, uint32_t suffix) {
  const bool high_byte = suffix >= kHighByteSuffix;
  int32_t address = Layout(model, area).base + 2 * static_cast<int32_t>(number);
  if (model == KOV_MODEL_PS32) {
    // The PS32 keeps the high byte of a word at the even address.
    if (!high_byte) address += 1;
  } else {
    if (high_byte) address += 1;
    if (area == Area::Markers && number > kLastMarkerBelowGap) address += kGapSize;
  }
  return address;
}

}  // namespace tavro::addressing
