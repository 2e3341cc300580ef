// The operand arguments of read, write and poll: an address text the driver
// checks, an optional block length after ':' and, for writes, the values after
// '='. Only this decoration is checked here; the address itself is the
// driver's to accept or refuse.
#pragma once

#include <tavro/host.hpp>
#include <tavro/kov.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavro::cli {

enum class Form { kBit, kByte, kWord };

struct Operand {
  std::string text;   // the address as the driver sees it, e.g. "MB0.0"
  std::string label;  // for output: upper-cased, with the block length, e.g. "MB0.0:16"
  Form form = Form::kWord;
  bool block = false;
  int32_t count = 1;            // operand units: bytes for byte blocks, words for word blocks
  std::vector<int32_t> values;  // write only, already range-checked for the form
  AddressDescriptor descriptor{};
  // --type: a 32-bit value over this word and the next one.
  std::optional<host::Type> wide_type;
  host::WordOrder word_order = host::WordOrder::kLowWordFirst;
  double wide_number = 0;  // write only, already range-checked for the type
};

// How operands are to be read: as they are, or as 32-bit values (--type).
struct Wide {
  std::optional<host::Type> type;
  host::WordOrder order = host::WordOrder::kLowWordFirst;
};

// The form the text asks for, from its second character: B byte, W word,
// anything else a bit. A text the driver refuses may be classed either way.
Form FormOf(const std::string& text);

// "MW12", "MB0.0:16". Throws Failure (usage) for a malformed block length.
// Throws Failure (usage) for a character the driver would skip or misread,
// naming it and its position.
Operand ParseReadOperand(const std::string& argument, const Wide& wide = {});

// "MW12=0x1234", "M3.4=1", "MB0.0:4=1,2,3,4", "MW100=1,2" (a block of two).
// Throws Failure (usage) for a missing or malformed value, a value out of
// range for the form, or a value count that does not match the block length.
Operand ParseWriteOperand(const std::string& argument, const Wide& wide = {});

// The data length of a transfer in bytes.
int32_t DataBytes(const Operand& operand);

}  // namespace tavro::cli
