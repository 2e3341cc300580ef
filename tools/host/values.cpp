#include "host/values.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace tavro::host {

bool IsWide(Type type) { return type == Type::kInt32 || type == Type::kUInt32 || type == Type::kFloat; }
bool IsWordType(Type type) { return type == Type::kInt16 || type == Type::kUInt16 || IsWide(type); }
bool IsByteType(Type type) { return type == Type::kInt8 || type == Type::kUInt8; }

Form FormFor(Type type) {
  if (type == Type::kBit) return Form::kBit;
  return IsByteType(type) ? Form::kByte : Form::kWord;
}

uint32_t PartFromBlock(Model model, Type type, const uint8_t* bytes, int offset, int bit) {
  const uint8_t* at = bytes + offset;
  switch (FormFor(type)) {
    case Form::kBit:
      return (at[0] >> bit) & 1u;
    case Form::kByte:
      return at[0];
    case Form::kWord:
      break;
  }
  return WordFromBytes(model, at[0], at[1]);
}

uint32_t PartFromValueWord(Type type, uint16_t value_word) {
  switch (FormFor(type)) {
    case Form::kBit:
      return value_word & 1u;
    case Form::kByte:
      return value_word & 0xFFu;
    case Form::kWord:
      break;
  }
  return value_word;
}

Value Compose(const Point& point, uint32_t first, uint32_t second) {
  Value value;
  if (IsWide(point.type)) {
    value.raw = point.word_order == WordOrder::kLowWordFirst ? (second << 16) | first : (first << 16) | second;
  } else {
    value.raw = first;
  }
  switch (point.type) {
    case Type::kBit:
    case Type::kUInt8:
    case Type::kUInt16:
    case Type::kUInt32:
      value.number = static_cast<double>(value.raw);
      break;
    case Type::kInt8:
      value.number = static_cast<int8_t>(static_cast<uint8_t>(value.raw));
      break;
    case Type::kInt16:
      value.number = static_cast<int16_t>(static_cast<uint16_t>(value.raw));
      break;
    case Type::kInt32:
      value.number = static_cast<int32_t>(value.raw);
      break;
    case Type::kFloat: {
      float real;
      std::memcpy(&real, &value.raw, sizeof real);
      value.number = real;
      break;
    }
  }
  return value;
}

void Split(const Point& point, double number, uint16_t* first, uint16_t* second) {
  uint32_t raw;
  if (point.type == Type::kFloat) {
    const float real = static_cast<float>(number);
    std::memcpy(&raw, &real, sizeof raw);
  } else if (number < 0) {
    raw = static_cast<uint32_t>(static_cast<int64_t>(number));
  } else {
    raw = static_cast<uint32_t>(static_cast<uint64_t>(number));
  }
  if (!IsWide(point.type)) {
    *first = static_cast<uint16_t>(point.type == Type::kBit || IsByteType(point.type) ? raw & 0xFFu : raw & 0xFFFFu);
    *second = 0;
    return;
  }
  const auto low = static_cast<uint16_t>(raw & 0xFFFFu);
  const auto high = static_cast<uint16_t>(raw >> 16);
  *first = point.word_order == WordOrder::kLowWordFirst ? low : high;
  *second = point.word_order == WordOrder::kLowWordFirst ? high : low;
}

std::string NumberText(Type type, double number) {
  if (std::isnan(number)) return "NaN";
  if (std::isinf(number)) return number > 0 ? "Infinity" : "-Infinity";
  char text[48];
  if (type == Type::kFloat) {
    const auto [end, error] = std::to_chars(text, text + sizeof text, static_cast<float>(number));
    if (error == std::errc()) return std::string(text, end);
  }
  std::snprintf(text, sizeof text, "%.17g", number);
  return text;
}

Value WrittenValue(const Point& point, double number) {
  uint16_t first = 0;
  uint16_t second = 0;
  Split(point, number, &first, &second);
  return Compose(point, first, second);
}

}  // namespace tavro::host
