// The driver as a Windows host runs it: palvex.exe loads tavro.dll with
// LoadLibraryA under Wine, the DLL binds err to the running PALVEX.EXE, and
// every step goes through KovMain.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "wine.h"

namespace {

namespace fs = std::filesystem;

class WineHost : public testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    prefix_ = tavro::wine::Prefix::Get(&why);
    if (prefix_ == nullptr) GTEST_SKIP() << "no Wine: " << why;
    // The host's current folder, where the driver looks for its
    // initialisation file.
    work_ = prefix_->dir() + "/" + testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(work_);
  }

  tavro::wine::Output Palvex(const std::vector<std::string>& args) {
    return prefix_->Run(tavro::wine::Win64Dir() + "/palvex.exe", args, work_);
  }

  tavro::wine::Prefix* prefix_ = nullptr;
  std::string work_;
};

TEST_F(WineHost, GetKovInfoLogsThroughTheHostsErr) {
  const auto run = Palvex({"info"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.text,
            "[8] TAVRO> GetKovInfo() exited\n"
            "GetKovInfo = 0; type 70; description \"Klockner MOELLER, SUCOM-A\"; instance size 588; "
            "defaults 9600 8 2 0; banner 223 bytes\n");
}

TEST_F(WineHost, RefusedOperandIsLoggedAndReported) {
  const auto run = Palvex({"parse", "x12", "parse", "MW12"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.text,
            "[8] TAVRO> Parse() Illegal character 0 in 'X12'\n"
            "SingleAddressParser x12 = 1\n"
            "SingleAddressParser MW12 = 0; area 0x574D address 6156 bit -1 width 16\n");
}

// The DLL names its host module PALVEX.EXE: under any other name the host's
// err is not found and the DLL does not load.
TEST_F(WineHost, TheHostMustBeNamedPalvex) {
  fs::copy_file(tavro::wine::Win64Dir() + "/palvex.exe", work_ + "/other.exe");
  fs::copy_file(tavro::wine::Win64Dir() + "/tavro.dll", work_ + "/tavro.dll");
  const auto run = prefix_->Run(work_ + "/other.exe", {"info"}, work_);
  EXPECT_EQ(run.exit_code, 3);
  EXPECT_EQ(run.text, "");
}

}  // namespace
