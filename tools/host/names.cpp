// Names of the library's enumerations, and the small rules that go with them.
#include <tavro/host.hpp>

#include <cctype>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace tavro::host {
namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

constexpr Type kTypes[] = {Type::kBit,    Type::kInt8,  Type::kUInt8,  Type::kInt16,
                           Type::kUInt16, Type::kInt32, Type::kUInt32, Type::kFloat};

}  // namespace

void AbortOnFailedValue(const Error& error) {
  std::fprintf(stderr, "tavro::host::Result: the value of a failed result was asked for (%s: %s)\n",
               ReasonName(error.reason), error.message.c_str());
  std::abort();
}

const char* ReasonName(Reason reason) {
  switch (reason) {
    case Reason::kNone:
      return "no failure";
    case Reason::kSetup:
      return "set-up failed";
    case Reason::kPortUnavailable:
      return "port unavailable";
    case Reason::kNotOpen:
      return "line not open";
    case Reason::kOperandRefused:
      return "operand refused";
    case Reason::kTypeMismatch:
      return "type does not fit the operand";
    case Reason::kOutOfRange:
      return "value out of range";
    case Reason::kNoReply:
      return "no reply";
    case Reason::kBadBlockCheck:
      return "bad block check";
    case Reason::kWriteRefused:
      return "write refused by the PLC";
    case Reason::kPortLost:
      return "port lost";
    case Reason::kNotRead:
      return "not read: the round was cut short";
  }
  return "unknown";
}

const char* ModelName(Model model) { return RowOf(model).name.data(); }

std::optional<Model> ModelFromName(std::string_view name) { return ModelNamed(name); }

const char* TypeName(Type type) {
  switch (type) {
    case Type::kBit:
      return "bit";
    case Type::kInt8:
      return "int8";
    case Type::kUInt8:
      return "uint8";
    case Type::kInt16:
      return "int16";
    case Type::kUInt16:
      return "uint16";
    case Type::kInt32:
      return "int32";
    case Type::kUInt32:
      return "uint32";
    case Type::kFloat:
      return "float";
  }
  return "?";
}

std::optional<Type> TypeFromName(std::string_view name) {
  const std::string lower = Lower(name);
  for (Type type : kTypes) {
    if (lower == TypeName(type)) return type;
  }
  return std::nullopt;
}

Type DefaultType(std::string_view operand) {
  const char second = operand.size() > 1 ? static_cast<char>(std::toupper(static_cast<unsigned char>(operand[1]))) : 0;
  if (second == 'B') return Type::kUInt8;
  if (second == 'W') return Type::kUInt16;
  return Type::kBit;
}

bool InRange(Type type, double number) {
  if (!std::isfinite(number)) return false;
  if (type == Type::kFloat) return std::fabs(number) <= FLT_MAX;
  if (number != std::floor(number)) return false;
  switch (type) {
    case Type::kBit:
      return number == 0 || number == 1;
    case Type::kInt8:
      return number >= -128 && number <= 127;
    case Type::kUInt8:
      return number >= 0 && number <= 255;
    case Type::kInt16:
      return number >= -32768 && number <= 32767;
    case Type::kUInt16:
      return number >= 0 && number <= 65535;
    case Type::kInt32:
      return number >= -2147483648.0 && number <= 2147483647.0;
    case Type::kUInt32:
      return number >= 0 && number <= 4294967295.0;
    case Type::kFloat:
      break;
  }
  return false;
}

}  // namespace tavro::host
