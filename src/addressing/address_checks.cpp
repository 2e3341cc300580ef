// Operand addressing: the address parser and the PLC memory map (parse.*,
// memory_map.*), and here the two commands built on them, the single and
// block address checks.
#include <cstdint>

#include "addressing/memory_map.h"
#include "addressing/parse.h"
#include "entry/commands.h"

namespace tavro {
namespace addressing {
namespace {

constexpr int32_t kKindDigital = KOV_KIND_DIGITAL;
constexpr int32_t kBlockMaxWords = KOV_BLOCK_MAX_BYTES / 2;

bool IsBitOperand(const AddressDescriptor& descriptor) { return descriptor.bit != -1; }

bool IsAnalogKind(int32_t kind) { return kind >= 0 && kind <= 2; }

// A PS306/PS316 marker block that starts below the memory gap must end
// below it too: the PLC would otherwise send the gap (and the outputs in it)
// instead of markers 125 and up. The PS32 keeps its markers without a gap.
bool CoversMemoryGap(uint8_t model, const AddressDescriptor& descriptor, int32_t count) {
  if (model != KOV_MODEL_PS306_PS316) return false;
  if ((descriptor.area & 0xFF) != static_cast<int32_t>(Area::Markers)) return false;
  const int64_t gap_start = KovIsWordOperand(&descriptor) ? kGapFirstWord : kGapFirstByte;
  const int64_t first = descriptor.address;
  const int64_t last = first + count - 1;
  return first < gap_start && last >= gap_start;
}

}  // namespace
}  // namespace addressing

int32_t SingleAddressParser(KovRequest& request) {
  if (addressing::Parse(request) != KOV_RESULT_OK) return KOV_RESULT_REFUSED;
  const auto& params = *static_cast<const ParseRequest*>(request.params);
  if (!addressing::IsBitOperand(params.descriptor)) {
    if (addressing::IsAnalogKind(params.kind)) return KOV_RESULT_OK;
    err(KOV_LOG_DETAIL, "TAVRO> SingleParse() Gate type should be analog 16-bit");
    return KOV_RESULT_REFUSED;
  }
  if (params.kind == addressing::kKindDigital) return KOV_RESULT_OK;
  err(KOV_LOG_DETAIL, "TAVRO> SingleParse() Gate type should be DIGITAL");
  return KOV_RESULT_REFUSED;
}

int32_t BlockAddressParser(KovRequest& request) {
  if (addressing::Parse(request) != KOV_RESULT_OK) return KOV_RESULT_REFUSED;
  const auto& params = *static_cast<const ParseRequest*>(request.params);
  const AddressDescriptor& descriptor = params.descriptor;
  if (addressing::IsBitOperand(descriptor)) {
    err(KOV_LOG_DETAIL, "TAVRO> BlockParse() digital gates not allowed as block");
    return KOV_RESULT_REFUSED;
  }
  if (params.count > KOV_BLOCK_MAX_BYTES ||
      (KovIsWordOperand(&descriptor) && params.count > addressing::kBlockMaxWords)) {
    err(KOV_LOG_DETAIL, "TAVRO> BlockParse() block size should be <= 64 bytes");
    return KOV_RESULT_REFUSED;
  }
  if (addressing::CoversMemoryGap(request.instance->model, descriptor, params.count)) {
    err(KOV_LOG_DETAIL, "TAVRO> BlockParse() block size : overlap with memory gap");
    return KOV_RESULT_REFUSED;
  }
  return KOV_RESULT_OK;
}

}  // namespace tavro
