// Thirty-two instances in one process, each on its own pseudo-terminal with
// its own simulator and driven from its own host thread. The driver shares
// nothing between instances but the module-wide `ended` flag, so every line
// must read and write its own PLC correctly however the threads interleave.
// Also run under ThreadSanitizer (make test-tsan).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/sim_line.h"

namespace tavro::test {
namespace {

constexpr int kLines = 32;
constexpr int kRounds = 15;

// What one host thread saw going wrong; empty when nothing did.
std::string DriveOneLine(int index) {
  const sim::Model model = index % 2 == 0 ? sim::Model::kPs32 : sim::Model::kPs306;
  SimLine line(Options(model, 40 + index, 100));
  std::string error;
  if (!line.Start(&error)) return error;
  const AddressDescriptor word = line.Single("MW10", 0);
  const AddressDescriptor bit = line.Single("M20.3", KOV_KIND_DIGITAL);
  const AddressDescriptor block = line.Block("MW30", 8);
  for (int round = 0; round < kRounds; ++round) {
    const auto value = static_cast<uint16_t>(index << 8 | round);
    uint8_t buffer[KOV_BLOCK_MAX_BYTES + 4] = {};
    PutValueWord(buffer, value);
    IoRequest io{"MW10", 0, word, 0, 1, 0, buffer};
    if (line.Run(KOV_SINGLE_WRITE, &io) != KOV_RESULT_OK) return "single write failed";
    PutValueWord(buffer, 0);
    if (line.Run(KOV_SINGLE_READ, &io) != KOV_RESULT_OK || ValueWord(buffer) != value) return "single read wrong";

    PutValueWord(buffer, static_cast<uint16_t>(round % 2));
    IoRequest bit_io{"M20.3", 0, bit, 0, 1, 0, buffer};
    if (line.Run(KOV_SINGLE_WRITE, &bit_io) != KOV_RESULT_OK) return "bit write failed";
    if (line.Run(KOV_SINGLE_READ, &bit_io) != KOV_RESULT_OK || ValueWord(buffer) != round % 2) return "bit read wrong";

    uint8_t block_out[16];
    for (int i = 0; i < 16; ++i) block_out[i] = static_cast<uint8_t>(index * 16 + round + i);
    IoRequest block_write{"MW30", 0, block, 0, 8, 0, block_out};
    if (line.Run(KOV_BLOCK_WRITE, &block_write) != KOV_RESULT_OK) return "block write failed";
    uint8_t block_in[16] = {};
    IoRequest block_read{"MW30", 0, block, 0, 8, 0, block_in};
    if (line.Run(KOV_BLOCK_READ, &block_read) != KOV_RESULT_OK) return "block read failed";
    if (std::memcmp(block_in, block_out, sizeof block_in) != 0) return "block read wrong";
    if (HostBytes(line.plc(), block, 8) != std::vector<uint8_t>(block_out, block_out + 16)) {
      return "block not in the PLC";
    }
  }
  return {};
}

TEST(ManyLines, ThirtyTwoInstancesEachOnItsOwnThread) {
  LoadedModule();
  PrivateWorkingFolder();
  std::vector<std::string> problems(kLines);
  std::vector<std::thread> hosts;
  for (int i = 0; i < kLines; ++i)
    hosts.emplace_back([i, &problems] { problems[static_cast<size_t>(i)] = DriveOneLine(i); });
  for (auto& host : hosts) host.join();
  for (int i = 0; i < kLines; ++i) EXPECT_EQ(problems[static_cast<size_t>(i)], "") << "line " << i;
}

}  // namespace
}  // namespace tavro::test
