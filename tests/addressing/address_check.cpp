#include "tests/addressing/address_check.h"

#include <cstring>
#include <string>

namespace tavro::test {

CheckOutcome RunCheck(int32_t command, const char* text, uint8_t model, int32_t kind, int32_t count) {
  InstanceBlock block;
  block->model = model;
  InstanceBlock before = block;
  const std::string text_before = text != nullptr ? text : "";
  constexpr int32_t kReserved = 0x0BADF00D;
  ParseRequest request{text, kReserved, kind, count,
                       AddressDescriptor{kUntouched, kUntouched, kUntouched, kUntouched, kUntouched}};

  LogCapture log;
  const int32_t result = Kov(command, block.get(), &request);

  EXPECT_EQ(std::memcmp(block.bytes, before.bytes, sizeof block.bytes), 0) << "instance block changed";
  EXPECT_EQ(request.text, text);
  if (text != nullptr) {
    EXPECT_EQ(text, text_before) << "host's text changed";
  }
  EXPECT_EQ(request.reserved, kReserved);
  EXPECT_EQ(request.kind, kind);
  EXPECT_EQ(request.count, count);
  const AddressDescriptor& d = request.descriptor;
  return {result, Fields{d.reserved, d.area, d.address, d.bit, d.width}, log.lines()};
}

std::vector<LogLine> OneLine(const std::string& text) { return {{KOV_LOG_DETAIL, text}}; }

}  // namespace tavro::test
