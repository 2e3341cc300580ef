// Reads through the loaded module against the simulator on a pseudo-terminal.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "tests/protocol/plc_line.h"

namespace tavro::test {
namespace {

using sim::Model;

// The request telegram as it must appear on the line, block check included.
std::string ReadRequest(Model model, uint16_t start, int length) {
  // Computed in 16 bits: start 0x3014 with length 2 gives end 0x3015, an inclusive range.
  const auto end = static_cast<uint16_t>(start + length - 1);
  // Command byte 0x82 marks a read; the second byte is 02 for PS32 and 03 for the other model.
  Bytes bytes{0x0C,
              static_cast<uint8_t>(model == Model::kPs32 ? 0x02 : 0x03),
              0x82,
              static_cast<uint8_t>(start >> 8),
              static_cast<uint8_t>(start),
              static_cast<uint8_t>(end >> 8),
              static_cast<uint8_t>(end)};
  uint8_t check = 0;
  // The check is the XOR of every byte after the leading 0x0C. For the first worked case,
  // 02^82^30^14^30^15 = 81, the telegram's last byte.
  for (size_t i = 1; i < bytes.size(); ++i) check ^= bytes[i];
  bytes.push_back(check);
  return ToPlc(bytes);
}

// Checks the request byte for byte, as literal text, for each model. The reply is checked only for
// its shape.
TEST(Read, WorkedRequestTelegramsOnTheLine) {
  const std::pair<Model, const char*> cases[] = {
      {Model::kPs32, "> 0C 02 82 30 14 30 15 81"},
      {Model::kPs306, "> 0C 03 82 40 94 40 95 80"},
  };
  for (const auto& [model, request] : cases) {
    PlcLine line(model);
    ASSERT_TRUE(line.ready());
    uint8_t buffer[4] = {};
    IoRequest io{"MW10", 0, line.Single("MW10", 0), 0, 1, 0, buffer};
    ASSERT_EQ(line.Run(KOV_SINGLE_READ, io), KOV_RESULT_OK) << line.model_name();
    const auto exchange = line.Exchange(2);
    ASSERT_EQ(exchange.size(), 2u) << line.model_name();
    EXPECT_EQ(exchange[0], request) << line.model_name();
    // A response of two data bytes: 7 bytes, the length byte 02 at byte 3.
    EXPECT_EQ(exchange[1].size(), std::string("< 0C 02 14 02 00 00 00").size()) << line.model_name();
    // Byte index 3 starts at character 2 + 3*3 = 11, which is where the length byte sits.
    EXPECT_EQ(exchange[1].substr(11, 2), "02") << line.model_name();
  }
}

// The kind is passed both to the address parser and in the IoRequest, so one row drives both.
struct SingleReadCase {
  Model model;
  const char* text;
  int32_t kind;
  uint16_t address;  // the PLC byte address of the operand's (first) byte
  Bytes plc;         // the PLC's bytes from that address
  uint16_t value;    // the value word the host must get
};

TEST(Read, SingleValuesInTheModelsByteOrder) {
  // In these rows, PS32 stores a word high byte first (12 34 gives 0x1234) and PS306 low byte
  // first (0x3412). A byte read with kind 1 copies the top bit into the high byte: 0xFF gives
  // 0xFFFF and 0x80 gives 0xFF80. Kinds 0 and 2 give 0x00FF. Kind 6 reads one bit as 0 or 1. For
  // example, M3.11 on PS32 finds bit 3 of 0x3006.
  const SingleReadCase cases[] = {
      {Model::kPs32, "MW12", 0, 0x3018, {0x12, 0x34}, 0x1234},
      {Model::kPs306, "MW12", 0, 0x4098, {0x12, 0x34}, 0x3412},
      {Model::kPs32, "MW4095", 2, 0x4FFE, {0xFF, 0x01}, 0xFF01},
      {Model::kPs306, "MW2172", 1, 0x51FE, {0xFF, 0x01}, 0x01FF},
      {Model::kPs32, "MB3.8", 1, 0x3006, {0xFF}, 0xFFFF},
      {Model::kPs32, "MB3.8", 0, 0x3006, {0xFF}, 0x00FF},
      {Model::kPs32, "MB3.8", 2, 0x3006, {0xFF}, 0x00FF},
      {Model::kPs306, "MB3.8", 1, 0x4087, {0x80}, 0xFF80},
      {Model::kPs306, "MB3.0", 1, 0x4086, {0x7F}, 0x007F},
      {Model::kPs306, "MB3.0", 0, 0x4086, {0x80}, 0x0080},
      {Model::kPs32, "IB0.0", 1, 0x6001, {0x05}, 0x0005},
      {Model::kPs32, "M3.3", 6, 0x3007, {0x08}, 1},
      {Model::kPs32, "M3.3", 6, 0x3007, {0xF7}, 0},
      {Model::kPs32, "M3.11", 6, 0x3006, {0x08}, 1},
      {Model::kPs306, "M3.3", 6, 0x4086, {0x08}, 1},
      {Model::kPs306, "M3.3", 6, 0x4086, {0xF7}, 0},
      {Model::kPs306, "Q63.15", 6, 0x41FF, {0x80}, 1},
      {Model::kPs306, "Q63.15", 6, 0x41FF, {0x7F}, 0},
  };
  for (const auto& c : cases) {
    PlcLine line(c.model);
    ASSERT_TRUE(line.ready());
    SCOPED_TRACE(std::string(line.model_name()) + " " + c.text + " kind " + std::to_string(c.kind));
    // Seeds the simulator's memory from the row's address before the driver reads it.
    for (size_t i = 0; i < c.plc.size(); ++i) line.plc().SetByte(static_cast<uint16_t>(c.address + i), c.plc[i]);
    uint8_t buffer[8];
    // 0xEE marks every byte the driver must leave alone, so any stray write shows.
    std::memset(buffer, 0xEE, sizeof buffer);
    // The count of 7 is deliberately wrong; after the read, io.count must be 1.
    IoRequest io{c.text, 0, line.Single(c.text, c.kind), c.kind, 7, 0, buffer};
    const AddressDescriptor descriptor = io.descriptor;
    LogCapture log;
    ASSERT_EQ(line.Run(KOV_SINGLE_READ, io), KOV_RESULT_OK);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(ValueWord(buffer), c.value);
    // Only the value word is the driver's: the first word and what follows stay.
    EXPECT_EQ(buffer[0], 0xEE);
    EXPECT_EQ(buffer[1], 0xEE);
    for (size_t i = 4; i < sizeof buffer; ++i) EXPECT_EQ(buffer[i], 0xEE) << i;
    EXPECT_EQ(io.count, 1);
    // A bytewise compare, so any change to the descriptor, padding included, fails the test.
    EXPECT_EQ(std::memcmp(&io.descriptor, &descriptor, sizeof descriptor), 0);
    const auto exchange = line.Exchange(2);
    ASSERT_EQ(exchange.size(), 2u);
    // The request spans exactly the operand's bytes: two for a word, one for a byte or a bit.
    EXPECT_EQ(exchange[0], ReadRequest(c.model, c.address, static_cast<int>(c.plc.size())));
  }
}

struct BlockReadCase {
  Model model;
  const char* text;
  int32_t count;
  uint16_t address;  // the PLC byte address of the first byte
  Bytes plc;         // the PLC's bytes from that address
  Bytes host;        // what the value buffer must hold
};

TEST(Read, BlocksOfBytesAndWords) {
  // PS32 word blocks arrive pair-swapped in the host buffer; PS306 words and all byte blocks are
  // copied as they are. The largest rows, 32 words and 64 bytes, both move 64 data bytes.
  const BlockReadCase cases[] = {
      {Model::kPs32, "MW10", 3, 0x3014, {0, 1, 0, 2, 0, 3}, {1, 0, 2, 0, 3, 0}},
      {Model::kPs306, "MW10", 3, 0x4094, {1, 0, 2, 0, 3, 0}, {1, 0, 2, 0, 3, 0}},
      {Model::kPs32, "MB0.8", 5, 0x3000, {9, 8, 7, 6, 5}, {9, 8, 7, 6, 5}},
      {Model::kPs306, "MB0.0", 5, 0x4080, {9, 8, 7, 6, 5}, {9, 8, 7, 6, 5}},
      {Model::kPs32, "MW0", 32, 0x3000, Counting(64), Swapped(Counting(64))},
      {Model::kPs306, "MW125", 32, 0x4200, Counting(64), Counting(64)},
      {Model::kPs32, "QB0.8", 64, 0x6080, Counting(64, 0x80), Counting(64, 0x80)},
      {Model::kPs306, "MB125.0", 64, 0x4200, Counting(64, 0xC0), Counting(64, 0xC0)},
      {Model::kPs32, "MB7.0", 1, 0x300F, {0xA5}, {0xA5}},
  };
  for (const auto& c : cases) {
    PlcLine line(c.model);
    ASSERT_TRUE(line.ready());
    SCOPED_TRACE(std::string(line.model_name()) + " " + c.text + " count " + std::to_string(c.count));
    for (size_t i = 0; i < c.plc.size(); ++i) line.plc().SetByte(static_cast<uint16_t>(c.address + i), c.plc[i]);
    // 72 bytes leaves at least 8 bytes past the longest 64-byte block, to show nothing is written
    // beyond it.
    uint8_t buffer[72];
    std::memset(buffer, 0xEE, sizeof buffer);
    IoRequest io{c.text, 0, line.Block(c.text, c.count), 0, c.count, 0, buffer};
    LogCapture log;
    ASSERT_EQ(line.Run(KOV_BLOCK_READ, io), KOV_RESULT_OK);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(Bytes(buffer, buffer + c.host.size()), c.host);
    for (size_t i = c.host.size(); i < sizeof buffer; ++i) ASSERT_EQ(buffer[i], 0xEE) << "byte " << i;
    EXPECT_EQ(io.count, c.count);
    const auto exchange = line.Exchange(2);
    ASSERT_EQ(exchange.size(), 2u);
    EXPECT_EQ(exchange[0], ReadRequest(c.model, c.address, static_cast<int>(c.plc.size())));
    // The response telegram: the data and five bytes around them.
    EXPECT_EQ(exchange[1].size(), 2 + 3 * (c.plc.size() + 5) - 1);
  }
}

}  // namespace
}  // namespace tavro::test
