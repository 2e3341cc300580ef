// EndKov ends the whole module: every later command of every instance
// returns 0 at once. Each case needs a process of its own (CTest runs every
// case separately).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <initializer_list>
#include <vector>

#include "lifecycle_fixture.h"

namespace tavro::test {
namespace {

using namespace lifecycle;

// After the end: every command, codes without a handler included, returns 0
// and neither logs nor touches the block or its parameter record.
void ExpectEveryCommandIgnored(DriverInstance* instance) {
  const auto* block_bytes = reinterpret_cast<const unsigned char*>(instance);
  std::vector<unsigned char> block_before(block_bytes, block_bytes + KOV_INSTANCE_SIZE);
  for (const int32_t command : std::initializer_list<int32_t>{KOV_COLD_START,
                                                              KOV_WARM_START,
                                                              KOV_SINGLE_ADDRESS_PARSER,
                                                              KOV_BLOCK_ADDRESS_PARSER,
                                                              KOV_SINGLE_READ,
                                                              KOV_BLOCK_READ,
                                                              KOV_SINGLE_WRITE,
                                                              KOV_BLOCK_WRITE,
                                                              KOV_END_KOV,
                                                              KOV_CLOSE_COM,
                                                              KOV_RE_OPEN_COM,
                                                              KOV_GET_KOV_INFO,
                                                              KOV_CHANGE_KOV_PARAMS,
                                                              0,
                                                              8,
                                                              9,
                                                              16,
                                                              17,
                                                              99,
                                                              -1}) {
    SCOPED_TRACE(command);
    // One record large enough for every command's parameters.
    alignas(16) unsigned char params[128];
    std::memset(params, 0xEE, sizeof params);
    if (command == KOV_COLD_START) {
      ColdStartParams cold = ColdParams("NULLDEV", 1, 10, LineSettings{9600, 8, 2, 0});
      std::memcpy(params, &cold, sizeof cold);
    }
    unsigned char params_before[sizeof params];
    std::memcpy(params_before, params, sizeof params);
    LogCapture log;
    EXPECT_EQ(Kov(command, instance, params), KOV_RESULT_OK);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(std::memcmp(params, params_before, sizeof params), 0);
    EXPECT_EQ(std::memcmp(block_bytes, block_before.data(), KOV_INSTANCE_SIZE), 0);
  }
  LogCapture log;
  EXPECT_EQ(Kov(KOV_COLD_START, nullptr, nullptr), KOV_RESULT_OK);
  ASSERT_TRUE(LoadedModule().loaded());
  EXPECT_EQ(LoadedModule().kov_main()(nullptr), KOV_RESULT_OK);
  EXPECT_TRUE(log.lines().empty());
}

using EndKov = LifecycleTest;

TEST_F(EndKov, WithoutPortEndsEveryInstance) {
  InstanceBlock other;
  ASSERT_EQ(ColdStart("NULLDEV"), KOV_RESULT_OK);
  Logged(true);
  EXPECT_EQ(Command(KOV_END_KOV), KOV_RESULT_OK);
  EXPECT_EQ(Logged(), (Lines{CloseOk(), EndExit(0)}));
  ExpectEveryCommandIgnored(block.get());
  ExpectEveryCommandIgnored(other.get());
}

TEST_F(EndKov, ClosesItsOwnPortOnly) {
  Line mine = OpenLine();
  Line theirs = OpenLine();
  InstanceBlock other;
  ColdStartParams params = ColdParams(theirs.name, 1, 25, kSettings);
  ASSERT_EQ(Kov(KOV_COLD_START, other.get(), &params), KOV_RESULT_OK);
  Logged(true);
  const unsigned their_handle = LastOpened();
  ASSERT_EQ(ColdStart(mine.name), KOV_RESULT_OK);
  Logged(true);
  const unsigned my_handle = LastOpened();

  EXPECT_EQ(Command(KOV_END_KOV), KOV_RESULT_OK);
  EXPECT_EQ(Logged(), (Lines{CloseOk(), EndExit(0)}));
  EXPECT_FALSE(LineOpen());
  EXPECT_FALSE(DescriptorOpen(my_handle));
  EXPECT_TRUE(DeviceFree(mine.path()));
  // The other instance is ended too; its port stays open, out of reach.
  ExpectEveryCommandIgnored(other.get());
  EXPECT_TRUE(DescriptorRefersTo(their_handle, theirs.path()));
  close(static_cast<int>(their_handle));
}

TEST_F(EndKov, EndsTheModuleEvenWhenTheCloseFails) {
  Line line = OpenLine();
  ASSERT_EQ(ColdStart(line.name), KOV_RESULT_OK);
  Logged(true);
  ASSERT_EQ(close(static_cast<int>(LastOpened())), 0);
  EXPECT_EQ(Command(KOV_END_KOV), KOV_RESULT_FAILED);
  EXPECT_EQ(Logged(), (Lines{CloseFailed(), EndExit(2)}));
  EXPECT_TRUE(LineOpen());
  ExpectEveryCommandIgnored(block.get());
}

}  // namespace
}  // namespace tavro::test
