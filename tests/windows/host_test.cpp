// The driver as a Windows host runs it: palvex.exe loads tavro.dll with
// LoadLibraryA under Wine, the DLL binds err to the running PALVEX.EXE, and
// every step goes through KovMain.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "sim/pty.h"
#include "sim/simulator.h"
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

// A PLC on COM5: the simulator on a pseudo-terminal, the driver in
// palvex.exe under Wine.
class WinePlc : public WineHost {
 protected:
  void StartPlc(tavro::sim::Model model) {
    tavro::sim::Options options;
    options.model = model;
    plc_ = std::make_unique<tavro::sim::Simulator>(options);
    std::string error;
    ASSERT_TRUE(plc_->Start(&error)) << error;
    ASSERT_TRUE(prefix_->MapPort(plc_->port_path(), &error)) << error;
    if (model == tavro::sim::Model::kPs306) WriteFile("TAVRO.INT", "#00 = 6\r\n");
    ASSERT_TRUE(plc_->SetOperand("MW12=0x1234", &error)) << error;
  }

  // A session on COM5 at 9600 8 2 none: ColdStart, the steps, EndKov. The
  // result is the output after ColdStart's own lines.
  std::string Session(const std::string& timeout, const std::vector<std::string>& steps, int expected_exit = 0) {
    std::vector<std::string> args{"-p", "COM5", "-o", timeout, "coldstart"};
    args.insert(args.end(), steps.begin(), steps.end());
    args.push_back("endkov");
    const auto run = Palvex(args);
    EXPECT_EQ(run.exit_code, expected_exit) << run.text;
    seconds_ = run.seconds;
    const size_t started = run.text.find("ColdStart = 0\n");
    if (started == std::string::npos) {
      ADD_FAILURE() << "ColdStart failed:\n" << run.text;
      return run.text;
    }
    const std::string rest = run.text.substr(started + 14);
    const std::string end = "[8] TAVRO> CloseCom() exited 0\n[8] TAVRO> EndKov() exited, 0\nEndKov = 0\n";
    EXPECT_TRUE(rest.size() >= end.size() && rest.compare(rest.size() - end.size(), end.size(), end) == 0) << rest;
    return rest.substr(0, rest.size() >= end.size() ? rest.size() - end.size() : rest.size());
  }

  std::vector<std::string> Telegrams(const char* what) const {
    std::vector<std::string> found;
    for (const auto& entry : plc_->Transcript()) {
      if (entry.direction == tavro::sim::Direction::kToPlc && entry.what == what) {
        found.push_back(tavro::sim::Hex(entry.bytes));
      }
    }
    return found;
  }

  std::unique_ptr<tavro::sim::Simulator> plc_;
  double seconds_ = 0;
};

struct ModelCase {
  tavro::sim::Model model;
  const char* read_mw12;   // the read request for MW12
  const char* data_beef;   // the data telegram writing 0xBEEF
};

TEST_F(WinePlc, ReadsAndWritesOnBothModels) {
  const ModelCase cases[] = {
      {tavro::sim::Model::kPs32, "0C 02 82 30 18 30 19 81", "0C 02 14 02 BE EF 45"},
      {tavro::sim::Model::kPs306, "0C 03 82 40 98 40 99 80", "0C 03 14 02 EF BE 44"},
  };
  for (const ModelCase& row : cases) {
    SCOPED_TRACE(row.model == tavro::sim::Model::kPs32 ? "PS32" : "PS306/PS316");
    StartPlc(row.model);
    const std::string output = Session("50", {"read", "MW12", "write", "MW12=0xBEEF", "read", "MW12", "write",
                                              "M3.4=1", "read", "M3.4", "write", "MW100:3=1,2,3", "read",
                                              "MW100:3"});
    EXPECT_EQ(output,
              "SingleRead MW12 = 0; value 4660 (0x1234)\n"
              "SingleWrite MW12=0xBEEF = 0\n"
              "SingleRead MW12 = 0; value 48879 (0xBEEF)\n"
              "SingleWrite M3.4=1 = 0\n"
              "SingleRead M3.4 = 0; value 1 (0x0001)\n"
              "BlockWrite MW100:3=1,2,3 = 0\n"
              "BlockRead MW100:3 = 0; 1 2 3\n");
    EXPECT_EQ(plc_->Operand("MW12"), 0xBEEF);
    EXPECT_EQ(plc_->Operand("M3.4"), 1);
    EXPECT_EQ(plc_->Operand("MW101"), 2);
    const auto reads = Telegrams("read request");
    ASSERT_FALSE(reads.empty());
    EXPECT_EQ(reads[0], row.read_mw12);
    const auto data = Telegrams("data");
    ASSERT_FALSE(data.empty());
    EXPECT_EQ(data[0], row.data_beef);
    plc_.reset();
    fs::remove(work_ + "/TAVRO.INT");
  }
}

TEST_F(WinePlc, RetriesAfterABadBlockCheckASilenceAndAShortReply) {
  StartPlc(tavro::sim::Model::kPs32);
  using tavro::sim::FaultKind;
  plc_->Script({{FaultKind::kBadLrc}, {FaultKind::kNoReply}, {FaultKind::kTruncate, 3}, {FaultKind::kNone}});
  EXPECT_EQ(Session("20", {"read", "MW12"}),
            "[8] TAVRO> Receive() LRC error\n"
            "[8] TAVRO> DoRead() error receiving data, retry 1 'MW12'\n"
            "[8] TAVRO> DoRead() error receiving data, retry 2 'MW12'\n"
            "[8] TAVRO> DoRead() error receiving data, retry 3 'MW12'\n"
            "SingleRead MW12 = 0; value 4660 (0x1234)\n");
  EXPECT_EQ(Telegrams("read request").size(), 4u);
}

TEST_F(WinePlc, ASilentPlcFailsAfterSixAttempts) {
  StartPlc(tavro::sim::Model::kPs32);
  plc_->Script(std::vector<tavro::sim::Fault>(6, {tavro::sim::FaultKind::kNoReply}));
  std::string expected;
  for (int attempt = 1; attempt <= 6; ++attempt) {
    expected += "[8] TAVRO> DoRead() error receiving data, retry " + std::to_string(attempt) + " 'MW12'\n";
  }
  expected += "[8] TAVRO> SingleRead() , ret val is 2\nSingleRead MW12 = 2\n";
  EXPECT_EQ(Session("10", {"read", "MW12"}, 1), expected);
  EXPECT_EQ(Telegrams("read request").size(), 6u);
  EXPECT_GE(seconds_, 0.6);  // six waits of 100 ms
}

TEST_F(WinePlc, ARefusedWriteSendsNoData) {
  StartPlc(tavro::sim::Model::kPs32);
  plc_->Script(std::vector<tavro::sim::Fault>(6, {tavro::sim::FaultKind::kNackPermission}));
  std::string expected;
  for (int attempt = 1; attempt <= 6; ++attempt) {
    expected += "[8] TAVRO> DoWrite() write not allowed retry " + std::to_string(attempt) + ", nack code 21, 'MW12'\n";
  }
  expected += "[8] TAVRO> SingleWrite() , ret val is 2\nSingleWrite MW12=7 = 2\n";
  EXPECT_EQ(Session("20", {"write", "MW12=7"}, 1), expected);
  EXPECT_EQ(Telegrams("write request").size(), 6u);
  EXPECT_TRUE(Telegrams("data").empty());
  EXPECT_EQ(plc_->Operand("MW12"), 0x1234);
}

}  // namespace
