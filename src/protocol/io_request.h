// The host's I/O request (IoRequest) as the transactions read it: the data
// length and start address of the transfer, the value word, and the check
// that keeps a request the host should never send from moving bytes past tx,
// rx or the value buffer.
#pragma once

#include <tavro/kov.h>

#include <cstdint>

namespace tavro::protocol {

// What a data command moves: one bit, byte or word through the value word,
// or a block of `count` units through the value buffer.
enum class Transfer { kSingle, kBlock };

// The number of data bytes of the transfer: count, or twice that for words.
// Only meaningful for a request that passed CheckRequest.
int32_t DataLength(const IoRequest& io);

// The PLC byte address of the first byte transferred.
uint16_t StartAddress(const AddressDescriptor& descriptor);

// The 16-bit word at byte offset 2 of the value buffer, low byte first.
uint16_t ValueWord(const IoRequest& io);
void PutValueWord(IoRequest& io, uint16_t value);

enum class Refusal {
  kNone,
  kNoText,         // no operand text to name in the log
  kNoBuffer,       // no value buffer
  kBadDescriptor,  // width not 16 for a word or 8 otherwise, or a bit number outside -1..7
  kBadBlockSize,   // block count below 1 or above 64 bytes
};

// Single commands use one unit whatever `count` holds; blocks their count.
Refusal CheckRequest(const IoRequest& io, Transfer transfer);

}  // namespace tavro::protocol
