// The PLC models the tools know, one row each: the names a user may give, the
// codes on the line, in the driver and in the initialisation file, the byte
// order and the memory map. Every tool takes a model's facts from here; the
// driver keeps its own tables, and tests hold the two equal. A new model is a
// new row here, beside its rows in the driver.
#pragma once

#include <tavro/kov.h>
#include <tavro/log_texts.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tavro::host {

enum class Model { kPs32, kPs306 };  // kPs306 stands for the PS306 and the PS316

// Which byte of a word the PLC keeps at the word's even address (and sends
// first in a reply).
enum class ByteOrder { kHighByteFirst, kLowByteFirst };

// A run of bytes of one area of the PLC's memory; its words are the operands
// numbered on from `first_number`. An area split by a memory gap has two.
struct MemoryStretch {
  char area;              // 'I', 'Q', 'M'
  uint16_t first_byte;    // inclusive
  uint16_t last_byte;     // inclusive
  uint32_t first_number;  // operand number of the word at first_byte
};

// The stretches of a model, for range-for (the header stays C++17).
struct StretchRange {
  const MemoryStretch* first;
  const MemoryStretch* past_last;
  constexpr const MemoryStretch* begin() const { return first; }
  constexpr const MemoryStretch* end() const { return past_last; }
};

struct ModelRow {
  Model model;
  std::string_view name;                  // as the tools show it: "PS32", "PS306/PS316"
  std::array<std::string_view, 3> names;  // what a user may call it, lower case, any case accepted
  std::string_view probe_name;            // the one name a detection tries it by
  uint8_t driver_model;                   // DriverInstance.model
  uint8_t plc_code;                       // the second byte of every telegram, both ways
  int init_file_type;                     // "#nn = type" in the initialisation file
  const char* model_line;                 // the driver's line naming the model after a ColdStart
  ByteOrder byte_order;
  std::array<MemoryStretch, 4> stretches;  // in address order; the first stretch_count are used
  size_t stretch_count;

  constexpr StretchRange Stretches() const { return {stretches.data(), stretches.data() + stretch_count}; }
};

inline constexpr std::array<ModelRow, 2> kModelTable{{
    {Model::kPs32,
     "PS32",
     {"ps32", "", ""},
     "ps32",
     KOV_MODEL_PS32,
     0x02,
     2,
     KOV_TEXT_MODEL_PS32,
     ByteOrder::kHighByteFirst,
     {{{'M', 0x3000, 0x4FFF, 0}, {'I', 0x6000, 0x607F, 0}, {'Q', 0x6080, 0x60FF, 0}, {}}},
     3},
    // Markers 0 to 124 lie below the memory gap, 125 to 2172 above it.
    {Model::kPs306,
     "PS306/PS316",
     {"ps306", "ps316", "ps306/ps316"},
     "ps306",
     KOV_MODEL_PS306_PS316,
     0x03,
     6,
     KOV_TEXT_MODEL_PS306_PS316,
     ByteOrder::kLowByteFirst,
     {{{'I', 0x4000, 0x407F, 0}, {'M', 0x4080, 0x4179, 0}, {'Q', 0x4180, 0x41FF, 0}, {'M', 0x4200, 0x51FF, 125}}},
     4},
}};

constexpr const ModelRow& RowOf(Model model) {
  for (const ModelRow& row : kModelTable) {
    if (row.model == model) return row;
  }
  return kModelTable[0];  // unreachable for a valid Model
}

// The model a user named by any of its names, in any case.
constexpr std::optional<Model> ModelNamed(std::string_view text) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (const ModelRow& row : kModelTable) {
    for (std::string_view name : row.names) {
      if (name.empty() || name.size() != text.size()) continue;
      bool same = true;
      for (size_t i = 0; i < name.size() && same; ++i) same = lower(text[i]) == name[i];
      if (same) return row.model;
    }
  }
  return std::nullopt;
}

// The model whose telegrams carry `plc_code`.
constexpr std::optional<Model> ModelOfPlcCode(uint8_t plc_code) {
  for (const ModelRow& row : kModelTable) {
    if (row.plc_code == plc_code) return row.model;
  }
  return std::nullopt;
}

// The model of a driver instance's DriverInstance.model.
constexpr std::optional<Model> ModelOfDriverModel(uint8_t driver_model) {
  for (const ModelRow& row : kModelTable) {
    if (row.driver_model == driver_model) return row.model;
  }
  return std::nullopt;
}

// The byte addresses of a word's high and low byte, from the address of its
// even (first) byte.
constexpr uint16_t HighByteOf(Model model, uint16_t even_byte) {
  return static_cast<uint16_t>(RowOf(model).byte_order == ByteOrder::kHighByteFirst ? even_byte : even_byte + 1);
}
constexpr uint16_t LowByteOf(Model model, uint16_t even_byte) {
  return static_cast<uint16_t>(RowOf(model).byte_order == ByteOrder::kHighByteFirst ? even_byte + 1 : even_byte);
}

// A word from its two bytes as they lie in memory (and in a reply).
constexpr uint16_t WordFromBytes(Model model, uint8_t first, uint8_t second) {
  return RowOf(model).byte_order == ByteOrder::kHighByteFirst ? static_cast<uint16_t>(first << 8 | second)
                                                              : static_cast<uint16_t>(second << 8 | first);
}

}  // namespace tavro::host
