// The bits of typed points: taken from a single read's value word or from a
// block's bytes, joined into a Value, and split again for a write.
#pragma once

#include <tavro/host.hpp>

#include <cstdint>

namespace tavro::host {

bool IsWide(Type type);  // 32 bits over two words
bool IsWordType(Type type);
bool IsByteType(Type type);

// What form of operand a type needs.
Form FormFor(Type type);

// One part (the bit, the byte, or one word) of a point from a block read of
// bytes in telegram order: words high byte first on a PS32, low byte first
// on a PS306/PS316, exactly as a single read of the word unpacks them.
uint32_t PartFromBlock(Model model, Type type, const uint8_t* bytes, int offset, int bit);
// The same part from a single read's value word (bits 0/1, bytes zero-extended).
uint32_t PartFromValueWord(Type type, uint16_t value_word);

// The point's value from its parts; `second` is used by 32-bit types only.
Value Compose(const Point& point, uint32_t first, uint32_t second);

// A number in range for the point's type, as the bits to write: the bit,
// byte or word in `first`; for 32-bit types the words of part 0 and part 1.
void Split(const Point& point, double number, uint16_t* first, uint16_t* second);

}  // namespace tavro::host
