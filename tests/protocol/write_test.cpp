// Writes through the loaded module against the simulator on a pseudo-terminal.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/protocol/plc_line.h"

namespace tavro::test {
namespace {

using sim::Model;

std::string Framed(Bytes bytes) {
  uint8_t check = 0;
  // The check is the XOR of every byte after the first. For 0C 02 83 30 14 30 15 it is 80.
  for (size_t i = 1; i < bytes.size(); ++i) check ^= bytes[i];
  bytes.push_back(check);
  return ToPlc(bytes);
}

uint8_t Code(Model model) { return model == Model::kPs32 ? 0x02 : 0x03; }

// 0x83 marks a write request, over the same inclusive start..end range the read uses.
std::string WriteRequest(Model model, uint16_t start, int length) {
  const auto end = static_cast<uint16_t>(start + length - 1);
  return Framed({0x0C, Code(model), 0x83, static_cast<uint8_t>(start >> 8), static_cast<uint8_t>(start),
                 static_cast<uint8_t>(end >> 8), static_cast<uint8_t>(end)});
}

std::string DataTelegram(Model model, const Bytes& data) {
  // The data telegram is 0C, the model byte, 0x14, the length byte and then the data. For PS32
  // data 12 34 its check is 02^14^02^12^34 = 32.
  Bytes bytes{0x0C, Code(model), 0x14, static_cast<uint8_t>(data.size())};
  bytes.insert(bytes.end(), data.begin(), data.end());
  return Framed(bytes);
}

// Reads straight from the simulator's memory, not through the driver.
Bytes PlcBytes(PlcLine& line, uint16_t address, size_t n) {
  Bytes bytes;
  for (size_t i = 0; i < n; ++i) bytes.push_back(line.plc().Byte(static_cast<uint16_t>(address + i)));
  return bytes;
}

// A single write is four telegrams: the request, a 06 from the PLC, the data and a second 06. The
// same buffer 34 12 goes out as 12 34 on PS32 and as 34 12 on PS306, and both store 0x1234.
TEST(Write, WorkedTelegramsOnTheLine) {
  const struct {
    Model model;
    std::vector<std::string> exchange;
  } cases[] = {
      {Model::kPs32, {"> 0C 02 83 30 14 30 15 80", "< 06", "> 0C 02 14 02 12 34 32", "< 06"}},
      {Model::kPs306, {"> 0C 03 83 40 94 40 95 81", "< 06", "> 0C 03 14 02 34 12 33", "< 06"}},
  };
  for (const auto& c : cases) {
    PlcLine line(c.model);
    ASSERT_TRUE(line.ready());
    uint8_t buffer[4] = {0xEE, 0xEE, 0x34, 0x12};
    // Count 9 is deliberately wrong; the driver must set it to 1 and leave the buffer unchanged.
    IoRequest io{"MW10", 0, line.Single("MW10", 0), 0, 9, 0, buffer};
    LogCapture log;
    ASSERT_EQ(line.Run(KOV_SINGLE_WRITE, io), KOV_RESULT_OK) << line.model_name();
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(line.Exchange(4), c.exchange) << line.model_name();
    EXPECT_EQ(line.plc().Operand("MW10"), 0x1234) << line.model_name();
    EXPECT_EQ(io.count, 1);
    EXPECT_EQ(Bytes(buffer, buffer + 4), (Bytes{0xEE, 0xEE, 0x34, 0x12}));
  }
}

TEST(Write, SingleByteSendsTheLowByteOfTheValueWord) {
  const struct {
    Model model;
    const char* text;
    int32_t kind;
    uint16_t address;
  } cases[] = {
      {Model::kPs32, "MB3.8", 0, 0x3006},
      {Model::kPs32, "QB1.0", 1, 0x6083},
      {Model::kPs306, "MB3.8", 1, 0x4087},
      {Model::kPs306, "MB3.0", 2, 0x4086},
  };
  for (const auto& c : cases) {
    PlcLine line(c.model);
    ASSERT_TRUE(line.ready());
    SCOPED_TRACE(std::string(line.model_name()) + " " + c.text);
    // address ^ 1 is the other byte of the same word, for example 0x3006 for 0x3007. Seeding it
    // with 0x5A shows the write touches only one byte.
    line.plc().SetByte(static_cast<uint16_t>(c.address ^ 1), 0x5A);  // the other byte of the word
    // Value word 0x01AB: only its low byte, AB, must reach the line.
    uint8_t buffer[4] = {0xEE, 0xEE, 0xAB, 0x01};
    IoRequest io{c.text, 0, line.Single(c.text, c.kind), c.kind, 1, 0, buffer};
    ASSERT_EQ(line.Run(KOV_SINGLE_WRITE, io), KOV_RESULT_OK);
    const auto exchange = line.Exchange(4);
    ASSERT_EQ(exchange.size(), 4u);
    EXPECT_EQ(exchange[0], WriteRequest(c.model, c.address, 1));
    EXPECT_EQ(exchange[2], DataTelegram(c.model, {0xAB}));
    EXPECT_EQ(line.plc().Byte(c.address), 0xAB);
    EXPECT_EQ(line.plc().Byte(static_cast<uint16_t>(c.address ^ 1)), 0x5A);
  }
}

struct BitWriteCase {
  Model model;
  const char* text;
  uint16_t address;
  uint8_t before;
  uint16_t value;  // the host's value word
  uint8_t after;
};

// A bit write reads the byte, changes one bit and writes the byte back: six telegrams in all. From
// 0x41, setting bit 3 gives 0x49, and value words 2 and 0x8000 set it just as 1 does. Value 0
// clears a bit: M3.0 turns 0x41 into 0x40, and Q63.15 turns 0xFF into 0x7F.
TEST(Write, BitsAreWrittenByReadModifyWrite) {
  const BitWriteCase cases[] = {
      {Model::kPs32, "M3.3", 0x3007, 0x41, 1, 0x49},      {Model::kPs32, "M3.3", 0x3007, 0x41, 2, 0x49},
      {Model::kPs32, "M3.3", 0x3007, 0x41, 0x8000, 0x49}, {Model::kPs32, "M3.0", 0x3007, 0x41, 0, 0x40},
      {Model::kPs32, "M3.3", 0x3007, 0x49, 1, 0x49},      {Model::kPs32, "M3.15", 0x3006, 0x01, 1, 0x81},
      {Model::kPs306, "M3.3", 0x4086, 0x41, 1, 0x49},     {Model::kPs306, "M3.3", 0x4086, 0x41, 2, 0x49},
      {Model::kPs306, "M3.0", 0x4086, 0x41, 0, 0x40},     {Model::kPs306, "Q63.15", 0x41FF, 0xFF, 0, 0x7F},
  };
  for (const auto& c : cases) {
    PlcLine line(c.model);
    ASSERT_TRUE(line.ready());
    SCOPED_TRACE(std::string(line.model_name()) + " " + c.text + " value " + std::to_string(c.value));
    line.plc().SetByte(c.address, c.before);
    uint8_t buffer[6] = {0xEE, 0xEE, 0, 0, 0xEE, 0xEE};
    PutValueWord(buffer, c.value);
    // Count 5 is deliberately wrong and must come back as 1.
    IoRequest io{c.text, 0, line.Single(c.text, KOV_KIND_DIGITAL), KOV_KIND_DIGITAL, 5, 0, buffer};
    const AddressDescriptor descriptor = io.descriptor;
    LogCapture log;
    ASSERT_EQ(line.Run(KOV_SINGLE_WRITE, io), KOV_RESULT_OK);
    EXPECT_TRUE(log.lines().empty());
    const auto exchange = line.Exchange(6);
    ASSERT_EQ(exchange.size(), 6u);
    // The first 10 characters, "> 0C xx 82", show the first telegram is a read for this model.
    EXPECT_EQ(exchange[0].substr(0, 10), "> 0C " + std::string(c.model == Model::kPs32 ? "02" : "03") + " 82");
    EXPECT_EQ(exchange[2], WriteRequest(c.model, c.address, 1));
    EXPECT_EQ(exchange[4], DataTelegram(c.model, {c.after}));
    EXPECT_EQ(line.plc().Byte(c.address), c.after);
    // The host's record and buffer are as it passed them, but for count.
    EXPECT_EQ(std::memcmp(&io.descriptor, &descriptor, sizeof descriptor), 0);
    EXPECT_EQ(ValueWord(buffer), c.value);
    EXPECT_EQ(buffer[0], 0xEE);
    EXPECT_EQ(buffer[1], 0xEE);
    EXPECT_EQ(buffer[4], 0xEE);
    EXPECT_EQ(io.count, 1);
  }
}

struct BlockWriteCase {
  Model model;
  const char* text;
  int32_t count;
  uint16_t address;
  Bytes host;  // the value buffer
  Bytes line;  // the data bytes on the line, which the PLC stores
};

TEST(Write, BlocksOfBytesAndWords) {
  // On PS32 word blocks go on the line pair-swapped, while PS306 words and all byte blocks go
  // unchanged. The PLC stores the line bytes.
  const BlockWriteCase cases[] = {
      {Model::kPs32, "MW10", 2, 0x3014, {1, 0, 2, 0}, {0, 1, 0, 2}},
      {Model::kPs306, "MW10", 2, 0x4094, {1, 0, 2, 0}, {1, 0, 2, 0}},
      {Model::kPs32, "MB0.8", 3, 0x3000, {7, 8, 9}, {7, 8, 9}},
      {Model::kPs306, "MB0.0", 3, 0x4080, {7, 8, 9}, {7, 8, 9}},
      {Model::kPs32, "MW0", 32, 0x3000, Counting(64), Swapped(Counting(64))},
      {Model::kPs306, "MW125", 32, 0x4200, Counting(64), Counting(64)},
      {Model::kPs32, "QB0.8", 64, 0x6080, Counting(64, 0x40), Counting(64, 0x40)},
      {Model::kPs306, "MB125.0", 1, 0x4200, {0xFE}, {0xFE}},
  };
  for (const auto& c : cases) {
    PlcLine line(c.model);
    ASSERT_TRUE(line.ready());
    SCOPED_TRACE(std::string(line.model_name()) + " " + c.text + " count " + std::to_string(c.count));
    uint8_t buffer[72];
    std::memset(buffer, 0xEE, sizeof buffer);
    std::memcpy(buffer, c.host.data(), c.host.size());
    uint8_t before[sizeof buffer];
    // A snapshot of the whole buffer, 0xEE tail included, to show the write leaves the host's data
    // unchanged.
    std::memcpy(before, buffer, sizeof buffer);
    IoRequest io{c.text, 0, line.Block(c.text, c.count), 0, c.count, 0, buffer};
    LogCapture log;
    ASSERT_EQ(line.Run(KOV_BLOCK_WRITE, io), KOV_RESULT_OK);
    EXPECT_TRUE(log.lines().empty());
    const auto exchange = line.Exchange(4);
    ASSERT_EQ(exchange.size(), 4u);
    // Two bytes per word, so 2 words at 0x3014 request the range 0x3014..0x3017.
    EXPECT_EQ(exchange[0], WriteRequest(c.model, c.address, static_cast<int>(c.line.size())));
    EXPECT_EQ(exchange[2], DataTelegram(c.model, c.line));
    EXPECT_EQ(PlcBytes(line, c.address, c.line.size()), c.line);
    EXPECT_EQ(std::memcmp(buffer, before, sizeof buffer), 0) << "the value buffer changed";
    EXPECT_EQ(io.count, c.count);

    // Read back through the driver: the host gets its own buffer again.
    uint8_t back[72];
    std::memset(back, 0xEE, sizeof back);
    // The same io is reused, so count and descriptor are exactly what the write used; only the
    // target buffer changes.
    io.data = back;
    ASSERT_EQ(line.Run(KOV_BLOCK_READ, io), KOV_RESULT_OK);
    // Compared over all 72 bytes, so the read must restore the host's bytes and write nothing past
    // them.
    EXPECT_EQ(std::memcmp(back, before, sizeof back), 0);
  }
}

}  // namespace
}  // namespace tavro::test
