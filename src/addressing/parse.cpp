#include "addressing/parse.h"

#include <cstddef>
#include <cstdlib>
#include <string_view>

#include "addressing/memory_map.h"

namespace tavro::addressing {
namespace {

constexpr size_t kShortestText = 3;
constexpr size_t kLongestText = 8;

// A refused text with lower-case letters is quoted upper-cased from a buffer
// of this size; only a longer one needs a copy on the heap.
constexpr size_t kQuoteBufferSize = 4096;

constexpr uint32_t kBitNumberLimit = 16;
constexpr uint32_t kLowByteSuffix = 0;

// Only a to z: the host's locale must not change which texts are accepted.
constexpr char UpperCased(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

constexpr bool IsLowerCase(char c) { return c >= 'a' && c <= 'z'; }

void CopyUpperCased(const char* text, char* copy, size_t size) {
  size_t i = 0;
  for (; i + 1 < size && text[i] != '\0'; ++i) copy[i] = UpperCased(text[i]);
  copy[i] = '\0';
}

std::string_view AllowedAt(size_t position) {
  if (position == 0) return "MIQ";
  if (position == 1) return "BW0123456789";
  if (position < kLongestText - 1) return "0123456789.";
  return "0123456789";
}

void LogWrongLength(const char* quoted) {
  err(KOV_LOG_DETAIL, "TAVRO> Parse() wrong length address string '%s'", quoted);
}

// The text is quoted whole, upper-cased. This is the module's one allocation:
// a text with lower-case letters that does not fit the fixed buffer is
// upper-cased in a heap copy; should that fail, the cut copy is quoted.
int32_t RefuseLength(const char* text) {
  bool has_lower_case = false;
  size_t length = 0;
  for (; text[length] != '\0'; ++length) has_lower_case = has_lower_case || IsLowerCase(text[length]);
  if (!has_lower_case) {
    // Upper-casing would change nothing: quote the host's text.
    LogWrongLength(text);
    return KOV_RESULT_REFUSED;
  }
  if (length >= kQuoteBufferSize) {
    if (auto* whole = static_cast<char*>(std::malloc(length + 1))) {
      CopyUpperCased(text, whole, length + 1);
      LogWrongLength(whole);
      std::free(whole);
      return KOV_RESULT_REFUSED;
    }
  }
  char copy[kQuoteBufferSize];
  CopyUpperCased(text, copy, sizeof copy);
  LogWrongLength(copy);
  return KOV_RESULT_REFUSED;
}

size_t BoundedLength(const char* text, size_t limit) {
  size_t length = 0;
  while (length <= limit && text[length] != '\0') ++length;
  return length;
}

void LogOutOfRange(Area area, const char* copy) {
  switch (area) {
    case Area::Inputs:
      err(KOV_LOG_DETAIL, "TAVRO> Parse() I address out of range, '%s'", copy);
      return;
    case Area::Outputs:
      err(KOV_LOG_DETAIL, "TAVRO> Parse() Q address out of range, '%s'", copy);
      return;
    case Area::Markers:
      err(KOV_LOG_DETAIL, "TAVRO> Parse() M address out of range, '%s'", copy);
      return;
  }
}

// Reads one to `width` decimal digits at `at`, as the formatted-input
// conversion "%<width>u" reads a number here: the position sets leave neither
// blanks nor signs in front of one. The module scans without the C library,
// whose C99 scanf on Windows allocates on every call.
bool ReadNumber(const char*& at, int width, unsigned& value) {
  unsigned number = 0;
  int digits = 0;
  for (; digits < width && at[digits] >= '0' && at[digits] <= '9'; ++digits) {
    number = number * 10 + static_cast<unsigned>(at[digits] - '0');
  }
  if (digits == 0) return false;
  at += digits;
  value = number;
  return true;
}

// "%<width>u.%<suffix_width>u": two numbers, the point directly between them.
bool ReadNumberPointNumber(const char* at, int width, unsigned& number, int suffix_width, unsigned& suffix) {
  if (!ReadNumber(at, width, number) || *at != '.') return false;
  ++at;
  return ReadNumber(at, suffix_width, suffix);
}

// Reads the operand number and the bit number or byte suffix by the form
// that the second character selects, writing `width` (and `bit` for a bit
// operand) as the form is accepted. Returns false after logging a refusal.
bool ReadForm(const char* copy, AddressDescriptor& descriptor, unsigned& number, unsigned& suffix) {
  switch (copy[1]) {
    case 'B':
      if (!ReadNumberPointNumber(copy + 2, 4, number, 1, suffix)) {
        err(KOV_LOG_DETAIL, "TAVRO> Parse() illegal byte address, '%s'", copy);
        return false;
      }
      if (suffix != kLowByteSuffix && suffix != kHighByteSuffix) {
        err(KOV_LOG_DETAIL, "TAVRO> Parse() byte address should end with 0 or 8, '%s'", copy);
        return false;
      }
      descriptor.width = 8;
      return true;
    case 'W':
      if (const char* at = copy + 2; !ReadNumber(at, 4, number)) {
        err(KOV_LOG_DETAIL, "TAVRO> Parse() illegal word address, '%s'", copy);
        return false;
      }
      suffix = kHighByteSuffix;
      descriptor.width = 16;
      return true;
    default:
      if (!ReadNumberPointNumber(copy + 1, 4, number, 2, suffix)) {
        err(KOV_LOG_DETAIL, "TAVRO> Parse() illegal bit address, '%s'", copy);
        return false;
      }
      if (suffix >= kBitNumberLimit) {
        err(KOV_LOG_DETAIL, "TAVRO> Parse() bit number out of range, '%s'", copy);
        return false;
      }
      descriptor.width = 8;
      descriptor.bit = static_cast<int32_t>(suffix & 7);
      return true;
  }
}

}  // namespace

int32_t Parse(KovRequest& request) {
  auto& params = *static_cast<ParseRequest*>(request.params);
  const char* text = params.text != nullptr ? params.text : "";

  const size_t length = BoundedLength(text, kLongestText);
  if (length < kShortestText || length > kLongestText) return RefuseLength(text);

  char copy[kLongestText + 1];
  CopyUpperCased(text, copy, sizeof copy);

  for (size_t position = 0; position < length; ++position) {
    if (AllowedAt(position).find(copy[position]) == std::string_view::npos) {
      err(KOV_LOG_DETAIL, "TAVRO> Parse() Illegal character %d in '%s'", static_cast<int>(position), copy);
      return KOV_RESULT_REFUSED;
    }
  }

  AddressDescriptor& descriptor = params.descriptor;
  const auto area = static_cast<Area>(copy[0]);
  descriptor.reserved = 0;
  descriptor.bit = -1;
  descriptor.area = static_cast<unsigned char>(copy[0]);
  if (copy[1] == 'W') descriptor.area |= KOV_AREA_WORD;

  unsigned number = 0;
  unsigned suffix = 0;
  if (!ReadForm(copy, descriptor, number, suffix)) return KOV_RESULT_REFUSED;

  // An instance whose model is not known has no operand within range: its
  // addresses could not be computed.
  const uint8_t model = request.instance->model;
  if (!IsKnownModel(model) || number > HighestOperandNumber(model, area)) {
    LogOutOfRange(area, copy);
    return KOV_RESULT_REFUSED;
  }

  const int32_t byte_address = ByteAddress(model, area, number, suffix);
  descriptor.address = copy[1] == 'W' ? byte_address / 2 : byte_address;
  return KOV_RESULT_OK;
}

}  // namespace tavro::addressing
