// The driver as a Windows host runs it: palvex.exe loads tavro.dll with
// LoadLibraryA under Wine, the DLL binds err to the running PALVEX.EXE, and
// every step goes through KovMain.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "sim/pty.h"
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

  // COM5 on a fresh pseudo-terminal.
  void MapLine() {
    std::string error;
    pair_ = tavro::sim::PtyPair::Open(&error);
    ASSERT_TRUE(pair_.is_open()) << error;
    ASSERT_TRUE(prefix_->MapPort(pair_.slave_path(), &error)) << error;
  }

  void WriteFile(const std::string& name, const std::string& text) {
    std::ofstream(work_ + "/" + name, std::ios::binary) << text;
  }

  tavro::sim::PtyPair pair_;

  tavro::wine::Prefix* prefix_ = nullptr;
  std::string work_;
};

// The output with the parts that vary from build to build and run to run
// replaced: the build time in the version line, and the handle numbers,
// which are collected in `handles`.
std::string Steady(const std::string& text, std::vector<std::string>* handles = nullptr) {
  static const std::regex kVersion(
      R"(TAVRO> version compiled on [A-Z][a-z]{2} [ 123][0-9] [0-9]{4} at time [0-9]{2}:[0-9]{2}:[0-9]{2})");
  static const std::regex kHandle(R"(file handle ([0-9]+))");
  std::string steady = std::regex_replace(text, kVersion, "TAVRO> version compiled on <date> at time <time>");
  if (handles != nullptr) {
    for (std::sregex_iterator it(steady.begin(), steady.end(), kHandle), end; it != end; ++it) {
      handles->push_back((*it)[1].str());
    }
  }
  return std::regex_replace(steady, kHandle, "file handle <n>");
}

const char kColdStartLines[] =
    "[8] TAVRO> version compiled on <date> at time <time>\n"
    "[32] TAVRO> ColdStart() Warning, no initfile found\n"
    "[32] TAVRO> ReadInitFile() default plc = PS32 used\n";

TEST_F(WineHost, LifecycleOfAnInstanceOnAComPort) {
  MapLine();
  const auto run = Palvex({"-p", "COM5", "-o", "50", "coldstart", "warmstart", "closecom", "closecom", "reopencom",
                           "change", "COM5,20", "endkov", "info", "coldstart"});
  EXPECT_EQ(run.exit_code, 0);
  std::vector<std::string> handles;
  EXPECT_EQ(Steady(run.text, &handles),
            std::string(kColdStartLines) +
                "[8] TAVRO> OpenCom() exited OK, file handle <n>\n"
                "[8] TAVRO> ColdStart() port COM5 opened, file handle <n>\n"
                "[8] TAVRO> ColdStart() exited, 0\n"
                "ColdStart = 0\n"
                "[8] TAVRO> WarmStart() exited, 0\n"
                "WarmStart = 0\n"
                "[8] TAVRO> CloseCom() exited 0\n"
                "CloseCom = 0\n"
                "[8] TAVRO> CloseCom() exited 0\n"
                "CloseCom = 0\n"
                "[8] TAVRO> OpenCom() exited OK, file handle <n>\n"
                "[8] TAVRO> ReOpenCom() exited 0\n"
                "ReOpenCom = 0\n"
                "[8] TAVRO> CloseCom() exited 0\n"
                "[8] TAVRO> OpenCom() exited OK, file handle <n>\n"
                "ChangeKovParams = 0\n"
                "[8] TAVRO> CloseCom() exited 0\n"
                "[8] TAVRO> EndKov() exited, 0\n"
                "EndKov = 0\n"
                // Ended: nothing is filled in, logged or opened any more.
                "GetKovInfo = 0\n"
                "ColdStart = 0\n");
  ASSERT_EQ(handles.size(), 4u);
  EXPECT_EQ(handles[0], handles[1]) << "ColdStart reports the handle OpenCom opened";
  for (const auto& handle : handles) EXPECT_NE(handle, "0");
}

TEST_F(WineHost, ColdStartOnAPortThatDoesNotExistIsRefused) {
  const auto run = Palvex({"-p", "COM6", "coldstart", "warmstart"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(Steady(run.text), std::string(kColdStartLines) +
                                  "[32] TAVRO> OpenCom() exited with error\n"
                                  "[8] TAVRO> ColdStart() unable to open COM6 port\n"
                                  "ColdStart = 1\n"
                                  "[8] TAVRO> WarmStart() exited, 0\n"
                                  "WarmStart = 0\n");
}

// The initialisation file is read in text mode from the host's current
// folder: lines may end in CR LF, as Windows editors write them.
TEST_F(WineHost, InitialisationFileWithWindowsLineEnds) {
  WriteFile("TAVRO.INT", "#01 = 2\r\n#00 = 6\r\n\r\n; models\r\n");
  const auto run = Palvex({"coldstart-noport"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(Steady(run.text),
            "[8] TAVRO> version compiled on <date> at time <time>\n"
            "[8] TAVRO> current KOV 0 != given number 1\n"
            "[32] TAVRO> KOV 0 is PS306 or PS316 plc\n"
            "[32] TAVRO> ReadIntFile() illegal line 4 in 'TAVRO.INT'\n"
            "[8] TAVRO> ColdStart() exited, 0\n"
            "ColdStart = 0\n");
}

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
