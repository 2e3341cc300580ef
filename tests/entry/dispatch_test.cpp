// Command dispatch through the loaded module.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "testsupport/module_fixture.h"

namespace tavro::test {
namespace {

TEST(Dispatch, CodesWithoutHandlerReturnTwoAndLogNothing) {
  for (int32_t code : {0, 8, 9, 16, 17, 99, -1, INT32_MIN, INT32_MAX}) {
    // A second block built the same way keeps the starting bytes, so the memcmp shows that a code
    // without a handler writes nothing into the instance.
    InstanceBlock block;
    InstanceBlock untouched;
    LogCapture log;
    EXPECT_EQ(Kov(code, block.get(), nullptr), KOV_RESULT_FAILED) << "command " << code;
    EXPECT_TRUE(log.lines().empty()) << "command " << code;
    EXPECT_EQ(std::memcmp(block.bytes, untouched.bytes, sizeof block.bytes), 0) << "command " << code;
  }
}

TEST(Dispatch, NullRequestIsRefused) {
  ASSERT_TRUE(LoadedModule().loaded());
  // The entry is called directly with a null request, not a request whose params are null as in
  // the next test.
  EXPECT_EQ(LoadedModule().kov_main()(nullptr), KOV_RESULT_REFUSED);
}

TEST(Dispatch, NullParamsAreRefusedWithoutLogLine) {
  LogCapture log;
  EXPECT_EQ(Kov(KOV_GET_KOV_INFO, nullptr, nullptr), KOV_RESULT_REFUSED);
  EXPECT_TRUE(log.lines().empty());
}

TEST(GetKovInfo, FillsTheDescriptionWithoutAnInstance) {
  DriverInfo info;
  // Filling with 0xEE makes any field the call leaves unset show up as a wrong value, and the
  // strlen below only stops at 223 if the call writes the terminator.
  std::memset(&info, 0xEE, sizeof info);
  LogCapture log;
  // A null instance is passed, so the description must come from no instance state.
  ASSERT_EQ(Kov(KOV_GET_KOV_INFO, nullptr, &info), KOV_RESULT_OK);
  EXPECT_EQ(info.type, 70);
  EXPECT_STREQ(info.description, "Klockner MOELLER, SUCOM-A");
  EXPECT_EQ(info.instance_size, 588);
  EXPECT_EQ(info.host_code_4, 4);
  EXPECT_EQ(info.default_settings.baud, 9600);
  EXPECT_EQ(info.default_settings.data_bits, 8);
  EXPECT_EQ(info.default_settings.stop_bits, 2);
  EXPECT_EQ(info.default_settings.parity, 0);
  EXPECT_EQ(info.host_code_3, 3);
  EXPECT_EQ(log.lines(), (std::vector<LogLine>{{8, "TAVRO> GetKovInfo() exited"}}));

  const auto* banner = reinterpret_cast<const unsigned char*>(info.banner);
  ASSERT_EQ(std::strlen(info.banner), 223u);
  EXPECT_EQ(banner[0], 0x08);
  EXPECT_EQ(banner[1], '\n');
  EXPECT_EQ(banner[2], 0xC9);
  for (int i = 3; i < 74; ++i) EXPECT_EQ(banner[i], 0xCD) << i;
  EXPECT_EQ(banner[74], 0xBB);
  EXPECT_EQ(banner[75], '\n');
  EXPECT_EQ(banner[76], 0xBA);
  // The title spans offsets 77 to 147, 71 bytes, the same length as the runs at 3..73 and
  // 151..221, so the markers at 76 and 148 close it on each side.
  const std::string title(info.banner + 77, 71);
  EXPECT_EQ(title,
            " TAVRO: Kl\x94"
            "ckner MOELLER, SUCOM-A (PS32, PS306, PS316) (32-bit driver) ");
  EXPECT_EQ(banner[148], 0xBA);
  EXPECT_EQ(banner[149], '\n');
  EXPECT_EQ(banner[150], 0xC8);
  for (int i = 151; i < 222; ++i) EXPECT_EQ(banner[i], 0xCD) << i;
  EXPECT_EQ(banner[222], 0xBC);
}

}  // namespace
}  // namespace tavro::test
