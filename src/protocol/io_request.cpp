#include "protocol/io_request.h"

namespace tavro::protocol {

int32_t DataLength(const IoRequest& io) { return KovIsWordOperand(&io.descriptor) ? 2 * io.count : io.count; }

uint16_t StartAddress(const AddressDescriptor& descriptor) {
  // Unsigned, so that a host's garbage address wraps instead of overflowing.
  const auto address = static_cast<uint32_t>(descriptor.address);
  return static_cast<uint16_t>(KovIsWordOperand(&descriptor) ? 2 * address : address);
}

uint16_t ValueWord(const IoRequest& io) {
  const auto* bytes = static_cast<const uint8_t*>(io.data);
  return static_cast<uint16_t>(bytes[2] | bytes[3] << 8);
}

void PutValueWord(IoRequest& io, uint16_t value) {
  auto* bytes = static_cast<uint8_t*>(io.data);
  bytes[2] = static_cast<uint8_t>(value);
  bytes[3] = static_cast<uint8_t>(value >> 8);
}

Refusal CheckRequest(const IoRequest& io, Transfer transfer) {
  if (io.text == nullptr) return Refusal::kNoText;
  if (io.data == nullptr) return Refusal::kNoBuffer;
  const bool word = KovIsWordOperand(&io.descriptor);
  const bool single = transfer == Transfer::kSingle;
  if (io.descriptor.width != (word ? 16 : 8)) return Refusal::kBadDescriptor;
  if (single && (io.descriptor.bit < -1 || io.descriptor.bit > 7)) return Refusal::kBadDescriptor;
  if (!single && (io.count < 1 || io.count > (word ? KOV_BLOCK_MAX_BYTES / 2 : KOV_BLOCK_MAX_BYTES))) {
    return Refusal::kBadBlockSize;
  }
  return Refusal::kNone;
}

}  // namespace tavro::protocol
