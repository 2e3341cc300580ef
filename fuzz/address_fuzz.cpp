// The operand parser and both address checks through KovMain: any operand
// text, any kind and count, both PLC models and model values that no
// initialisation file produces.
//
// Input: byte 0 selects the command (bit 0), the model (bits 1-2: PS32,
// PS306/PS316, or byte 1 taken as the raw model value) and a null text
// (bit 3); bytes 2-5 are the kind, 6-9 the count (little-endian); the rest,
// up to its first zero byte, is the operand text.
#include <tavro/kov.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_log.h"
#include "guarded.h"

namespace {

using tavro::fuzz::CheckGuards;
using tavro::fuzz::Guarded;

// Bytes 0 to 9 are the header (flags, raw model, kind, count), so the operand text starts at
// offset 10; an input of 14 bytes gives at most four text bytes.
constexpr size_t kHeaderSize = 10;

// Raw storage for one driver instance, aligned so that it can be reinterpreted as a
// DriverInstance; it is compared byte for byte before and after the call.
struct alignas(16) InstanceBytes {
  uint8_t bytes[KOV_INSTANCE_SIZE];
};

// Where accepted operands may lie: PLC byte addresses for bit and byte
// operands, word addresses for word operands.
struct Stretch {
  uint8_t model;
  char area;
  // True for a row of word addresses, false for a row of byte addresses that bit and byte operands
  // share.
  bool word;
  // Both bounds are inclusive.
  int32_t first, last;
};

// Each word row is its byte row halved: PS32 markers at bytes 0x3000 to 0x4FFF give words 0x1800
// to 0x27FF, and PS306/PS316 markers are split into two rows around the gap.
constexpr Stretch kMap[] = {
    {KOV_MODEL_PS32, 'M', false, 0x3000, 0x4FFF},        {KOV_MODEL_PS32, 'M', true, 0x1800, 0x27FF},
    {KOV_MODEL_PS32, 'I', false, 0x6000, 0x607F},        {KOV_MODEL_PS32, 'I', true, 0x3000, 0x303F},
    {KOV_MODEL_PS32, 'Q', false, 0x6080, 0x60FF},        {KOV_MODEL_PS32, 'Q', true, 0x3040, 0x307F},
    {KOV_MODEL_PS306_PS316, 'I', false, 0x4000, 0x407F}, {KOV_MODEL_PS306_PS316, 'I', true, 0x2000, 0x203F},
    {KOV_MODEL_PS306_PS316, 'M', false, 0x4080, 0x4179}, {KOV_MODEL_PS306_PS316, 'M', true, 0x2040, 0x20BC},
    {KOV_MODEL_PS306_PS316, 'M', false, 0x4200, 0x51FF}, {KOV_MODEL_PS306_PS316, 'M', true, 0x2100, 0x28FF},
    {KOV_MODEL_PS306_PS316, 'Q', false, 0x4180, 0x41FF}, {KOV_MODEL_PS306_PS316, 'Q', true, 0x20C0, 0x20FF},
};

// The bytes of the PS306/PS316 memory gap, where no marker lies.
constexpr int32_t kGapFirst = 0x417A;
// The gap lies between the two PS306/PS316 marker rows (0x4179 and 0x4200) and is used only to
// keep accepted marker blocks from crossing it.
constexpr int32_t kGapLast = 0x41FF;

// Linear scan that needs all four keys to match; a model value other than the two in the table
// never matches, so any operand accepted on such a model fails the check.
bool InMap(uint8_t model, char area, bool word, int32_t address) {
  for (const auto& s : kMap) {
    if (s.model == model && s.area == area && s.word == word && address >= s.first && address <= s.last) return true;
  }
  return false;
}

// Upper-cases ASCII letters only and leaves every other byte as it is, so the result can be
// compared with the operand text the driver accepts or quotes.
std::string UpperCased(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Allowed characters by position: the area letter first, then B, W or a digit, then digits or dots
// up to position 6, then digits only; "MW12" and "M1.2" pass, "X1" fails.
bool FitsPositionSets(const std::string& upper) {
  for (size_t i = 0; i < upper.size(); ++i) {
    std::string_view allowed = i == 0 ? "MIQ" : i == 1 ? "BW0123456789" : i < 7 ? "0123456789." : "0123456789";
    if (allowed.find(upper[i]) == std::string_view::npos) return false;
  }
  return true;
}

// Checks that the descriptor of an accepted operand agrees with its upper-cased text, the model's
// address table and the command's limits.
void CheckAccepted(int32_t command, uint8_t model, const std::string& upper, const ParseRequest& request) {
  const AddressDescriptor& d = request.descriptor;
  FUZZ_CHECK(model == KOV_MODEL_PS32 || model == KOV_MODEL_PS306_PS316, "accepted on model %u", model);
  // The length test runs first, so an empty text never reaches the position check.
  FUZZ_CHECK(upper.size() >= 3 && upper.size() <= 8 && FitsPositionSets(upper), "accepted '%s'", upper.c_str());
  FUZZ_CHECK(d.reserved == 0, "reserved %d", d.reserved);
  const char area = static_cast<char>(d.area & 0xFF);
  const bool word = KovIsWordOperand(&d);
  FUZZ_CHECK(area == upper[0], "area %#x for '%s'", d.area, upper.c_str());
  // Bits above the area letter are allowed only on word operands.
  FUZZ_CHECK((d.area & ~0xFF) == 0 || word, "area %#x", d.area);
  FUZZ_CHECK(word == (upper[1] == 'W'), "word flag for '%s'", upper.c_str());
  FUZZ_CHECK(d.width == (word ? 16 : 8), "width %d for '%s'", d.width, upper.c_str());
  FUZZ_CHECK(d.bit >= -1 && d.bit <= 7, "bit %d", d.bit);
  // A bit number is present exactly when the second character is a digit; byte operands have B
  // there and word operands have W.
  FUZZ_CHECK((d.bit != -1) == (upper[1] >= '0' && upper[1] <= '9'), "bit %d for '%s'", d.bit, upper.c_str());
  FUZZ_CHECK(InMap(model, area, word, d.address), "address %#x of '%s' on model %u", d.address, upper.c_str(), model);

  // The single parser pairs bit operands only with the digital kind, and byte or word operands
  // only with kinds 0 to 2.
  if (command == KOV_SINGLE_ADDRESS_PARSER) {
    if (d.bit != -1) {
      FUZZ_CHECK(request.kind == KOV_KIND_DIGITAL, "bit operand with kind %d", request.kind);
    } else {
      FUZZ_CHECK(request.kind >= 0 && request.kind <= 2, "byte or word operand with kind %d", request.kind);
    }
    return;
  }
  FUZZ_CHECK(d.bit == -1, "bit operand accepted as a block");
  // A block may hold at most 32 words or 64 bytes.
  FUZZ_CHECK(request.count <= (word ? 32 : 64), "block of %d accepted", request.count);
  // Word addresses are doubled to bytes; word 0x20BC with count 2 covers bytes 0x4178 to 0x417B
  // and reaches the gap. The 64-bit arithmetic keeps the sum from overflowing, and a count below 1
  // has no range to check.
  if (model == KOV_MODEL_PS306_PS316 && area == 'M' && request.count >= 1) {
    const int64_t first = word ? 2 * int64_t{d.address} : d.address;
    const int64_t last = first + (word ? 2 : 1) * int64_t{request.count} - 1;
    FUZZ_CHECK(last < kGapFirst || first > kGapLast, "block %#llx-%#llx reaches into the memory gap",
               static_cast<unsigned long long>(first), static_cast<unsigned long long>(last));
  }
}

// Reads the single refusal line; when it quotes anything, the text between its first and last
// quote must equal the upper-cased operand, so quotes inside the operand still compare whole. A
// line without a quote passes unchecked.
void CheckRefused(const std::string& upper) {
  const auto& lines = tavro::fuzz::Logged();
  const std::string& line = lines.front().text;
  const size_t open = line.find('\'');
  if (open == std::string::npos) return;
  const size_t close = line.rfind('\'');
  FUZZ_CHECK(close > open, "unbalanced quote in '%s'", line.c_str());
  const std::string quoted = line.substr(open + 1, close - open - 1);
  // Quoted whole and upper-cased, however long.
  FUZZ_CHECK(quoted == upper, "quote '%s' of '%s'", quoted.c_str(), upper.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tavro::fuzz::TakeByte;
  using tavro::fuzz::TakeInt32;
  // Bytes past the end of the input read as zero, so a one-byte input gives kind 0, count 0 and an
  // empty text.
  const uint8_t flags = TakeByte(data, size, 0);
  const int32_t command = (flags & 1) != 0 ? KOV_BLOCK_ADDRESS_PARSER : KOV_SINGLE_ADDRESS_PARSER;
  const int model_choice = (flags >> 1) & 3;
  // Choices 2 and 3 pass byte 1 through unchanged, so values such as 7 reach KovMain as the model.
  const uint8_t model = model_choice == 0   ? uint8_t{KOV_MODEL_PS32}
                        : model_choice == 1 ? uint8_t{KOV_MODEL_PS306_PS316}
                                            : TakeByte(data, size, 1);
  const bool null_text = (flags & 8) != 0;
  const int32_t kind = TakeInt32(data, size, 2);
  const int32_t count = TakeInt32(data, size, 6);

  std::string text;
  // The text ends at its first zero byte or at the end of the input, whichever comes first.
  if (size > kHeaderSize) {
    const auto* begin = reinterpret_cast<const char*>(data + kHeaderSize);
    text.assign(begin, strnlen(begin, size - kHeaderSize));
  }
  // Exactly as long as the text, so that reading past its end shows.
  char* host_text = static_cast<char*>(std::malloc(text.size() + 1));
  // The copy includes the terminating zero.
  std::memcpy(host_text, text.c_str(), text.size() + 1);

  Guarded<InstanceBytes> instance;
  std::memset(instance.value.bytes, 0xA5, sizeof instance.value.bytes);
  auto* driver_instance = reinterpret_cast<DriverInstance*>(instance.value.bytes);
  driver_instance->model = model;
  const InstanceBytes instance_before = instance.value;

  // Every descriptor field starts at this pattern, so only the fields the parser writes differ
  // from it afterwards.
  constexpr int32_t kUntouched = 0x5A5A5A5A;
  Guarded<ParseRequest> params;
  params.value = ParseRequest{null_text ? nullptr : host_text, 0x0BADF00D, kind, count,
                              AddressDescriptor{kUntouched, kUntouched, kUntouched, kUntouched, kUntouched}};

  Guarded<KovRequest> request;
  request.value = KovRequest{driver_instance, command, 1, 0, &params.value};

  // Emptied first, so that Logged() holds only the lines of this call.
  tavro::fuzz::ClearLog();
  const int32_t result = KovMain(&request.value);

  CheckGuards(instance, "instance block");
  CheckGuards(params, "ParseRequest");
  CheckGuards(request, "KovRequest");
  FUZZ_CHECK(std::memcmp(&instance.value, &instance_before, sizeof instance_before) == 0, "instance block written");
  FUZZ_CHECK(std::memcmp(host_text, text.c_str(), text.size() + 1) == 0, "host's text written");
  FUZZ_CHECK(params.value.reserved == 0x0BADF00D && params.value.kind == kind && params.value.count == count,
             "request fields besides the descriptor written");
  FUZZ_CHECK(request.value.command == command && request.value.params == &params.value, "KovRequest written");

  const auto& lines = tavro::fuzz::Logged();
  // A null text is compared as an empty string.
  const std::string upper = UpperCased(null_text ? std::string_view{} : std::string_view{text});
  // An accepted operand logs nothing; a refusal logs exactly one detail line, and any other result
  // aborts.
  if (result == KOV_RESULT_OK) {
    FUZZ_CHECK(lines.empty(), "accepted with %zu log lines", lines.size());
    CheckAccepted(command, model, upper, params.value);
  } else {
    FUZZ_CHECK(result == KOV_RESULT_REFUSED, "result %d", result);
    FUZZ_CHECK(lines.size() == 1, "refused with %zu log lines", lines.size());
    FUZZ_CHECK(lines.front().level == KOV_LOG_DETAIL, "refusal at level %d", lines.front().level);
    CheckRefused(upper);
  }
  std::free(host_text);
  return 0;
}
