// The driver as a Windows host runs it, under Wine: palvex.exe loads
// tavro.dll with LoadLibraryA and the DLL binds err to the running
// PALVEX.EXE; in the PALVEX.DLL form palvex_loader.exe loads palvex.dll, then
// tavro.dll, which binds err to that library. Every step goes through KovMain.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "line/pty.h"
#include "sim/simulator.h"
#include "wine_test.h"

namespace {

namespace fs = std::filesystem;

class WineHost : public WineTest {
 protected:
  void SetUp() override {
    WineTest::SetUp();
    if (prefix_ == nullptr) return;
    // The host's current folder, where the driver looks for its
    // initialisation file.
    work_ = prefix_->dir() + "/" + testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(work_);
  }

  // The stand-in host of the build of the form chosen by `dll_form_`.
  std::string HostProgram() const {
    const auto& run = tavro::wine::ThisRun();
    return dll_form_ ? run.dll_form + "/palvex_loader.exe" : run.exe_form + "/palvex.exe";
  }

  tavro::wine::Output Palvex(const std::vector<std::string>& args) { return prefix_->Run(HostProgram(), args, work_); }

  // Copies `file` of a build into `folder` under the work folder.
  void CopyInto(const std::string& folder, const std::string& build, const std::string& file) {
    fs::create_directories(work_ + "/" + folder);
    fs::copy_file(build + "/" + file, work_ + "/" + folder + "/" + file, fs::copy_options::overwrite_existing);
  }

  // COM5 on a fresh pseudo-terminal.
  void MapLine() {
    std::string error;
    pair_ = tavro::line::PtyPair::Open(&error);
    ASSERT_TRUE(pair_.is_open()) << error;
    ASSERT_TRUE(prefix_->MapPort(pair_.slave_path(), &error)) << error;
  }

  void WriteFile(const std::string& name, const std::string& text) {
    std::ofstream(work_ + "/" + name, std::ios::binary) << text;
  }

  tavro::line::PtyPair pair_;
  std::string work_;
  bool dll_form_ = false;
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
  EXPECT_EQ(Steady(run.text, &handles), std::string(kColdStartLines) +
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

// tavro.dll names the module it imports err from, PALVEX.EXE or PALVEX.DLL.
// When no module of that name is loaded or can be found, LoadLibrary fails
// with error 126 (module not found), for tavro.dll or for a missing
// palvex.dll alike.
TEST_F(WineHost, TheDriverLoadsOnlyBesideTheHostModuleItNames) {
  const auto& run = tavro::wine::ThisRun();
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;  // build, file
    std::string program;                                     // as copied
    std::string refused;                                     // the module LoadLibrary refuses
  };
  const std::vector<Case> cases = {
      {"a PALVEX.EXE driver in a program under another name",
       {{run.exe_form, "palvex.exe"}, {run.exe_form, "tavro.dll"}},
       "other.exe",
       "tavro.dll"},
      {"a PALVEX.DLL driver in palvex.exe",
       {{run.exe_form, "palvex.exe"}, {run.dll_form, "tavro.dll"}},
       "palvex.exe",
       "tavro.dll"},
      {"a PALVEX.EXE driver beside palvex.dll",
       {{run.dll_form, "palvex_loader.exe"}, {run.dll_form, "palvex.dll"}, {run.exe_form, "tavro.dll"}},
       "palvex_loader.exe",
       "tavro.dll"},
      {"a PALVEX.DLL driver without palvex.dll",
       {{run.dll_form, "palvex_loader.exe"}, {run.dll_form, "tavro.dll"}},
       "palvex_loader.exe",
       "palvex.dll"},
  };
  int folder = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = "case" + std::to_string(++folder);
    for (const auto& [build, file] : c.files) CopyInto(dir, build, file);
    const std::string program = work_ + "/" + dir + "/" + c.program;
    if (c.program == "other.exe") fs::rename(work_ + "/" + dir + "/palvex.exe", program);
    const auto result = prefix_->Run(program, {"info"}, work_);
    EXPECT_EQ(result.exit_code, 3);
    EXPECT_EQ(result.text, "");
    EXPECT_NE(result.errors.find(c.refused + " (error 126)"), std::string::npos) << result.errors;
  }
}

// A COM port on a UART driver, not a pseudo-terminal, with a PLC on its
// other end that this test cannot reach: TAVRO_WINE_SIM_COM names the port,
// whose line is a UART with `tavro-sim --model ps32 --set MW12=0x1234` on its
// other end. The QEMU guest of make test-windows gives its COM2 so.
const char* SimulatorComPort() {
  const char* port = std::getenv("TAVRO_WINE_SIM_COM");
  return port != nullptr && *port != '\0' ? port : nullptr;
}

// Both host-module forms in turn on the one line: the word the first writes,
// the second reads back from the PLC, then writes the first value again.
TEST_F(WineHost, ReadsAndWritesOnAComPortOfAUart) {
  const char* port = SimulatorComPort();
  if (port == nullptr) {
    GTEST_SKIP() << "needs a COM port on a UART with tavro-sim on its other end (TAVRO_WINE_SIM_COM, which the QEMU "
                    "guest of make test-windows sets); the pseudo-terminal sessions are the WinePlc tests";
  }
  const auto first = Palvex({"-q", "-p", port, "coldstart", "read", "MW12", "write", "MW12=0xBEEF", "endkov"});
  EXPECT_EQ(first.exit_code, 0) << first.errors;
  EXPECT_EQ(first.text,
            "ColdStart = 0\n"
            "SingleRead MW12 = 0; value 4660 (0x1234)\n"
            "SingleWrite MW12=0xBEEF = 0\n"
            "EndKov = 0\n");
  dll_form_ = true;
  const auto second = Palvex({"-q", "-p", port, "coldstart", "read", "MW12", "write", "MW12=0x1234", "endkov"});
  EXPECT_EQ(second.exit_code, 0) << second.errors;
  EXPECT_EQ(second.text,
            "ColdStart = 0\n"
            "SingleRead MW12 = 0; value 48879 (0xBEEF)\n"
            "SingleWrite MW12=0x1234 = 0\n"
            "EndKov = 0\n");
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
  bool dll_form;
  tavro::sim::Model model;
  const char* read_mw12;  // the read request for MW12
  const char* data_beef;  // the data telegram writing 0xBEEF
};

// Both host-module forms: palvex.exe, and palvex_loader.exe with palvex.dll.
TEST_F(WinePlc, ReadsAndWritesOnBothModelsInBothHostForms) {
  const ModelCase cases[] = {
      {false, tavro::sim::Model::kPs32, "0C 02 82 30 18 30 19 81", "0C 02 14 02 BE EF 45"},
      {false, tavro::sim::Model::kPs306, "0C 03 82 40 98 40 99 80", "0C 03 14 02 EF BE 44"},
      {true, tavro::sim::Model::kPs32, "0C 02 82 30 18 30 19 81", "0C 02 14 02 BE EF 45"},
      {true, tavro::sim::Model::kPs306, "0C 03 82 40 98 40 99 80", "0C 03 14 02 EF BE 44"},
  };
  for (const ModelCase& row : cases) {
    dll_form_ = row.dll_form;
    SCOPED_TRACE(std::string(row.dll_form ? "PALVEX.DLL, " : "PALVEX.EXE, ") +
                 (row.model == tavro::sim::Model::kPs32 ? "PS32" : "PS306/PS316"));
    StartPlc(row.model);
    const std::string output = Session("50", {"read", "MW12", "write", "MW12=0xBEEF", "read", "MW12", "write", "M3.4=1",
                                              "read", "M3.4", "write", "MW100:3=1,2,3", "read", "MW100:3"});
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

// ---- Allocations of the Windows build ------------------------------------

// alloc_probe.exe holds the module's objects linked with the allocator
// wrapped, so that it counts every malloc, calloc and realloc call of the
// module's code and of the runtime code linked into it: the C99 scanf that
// mingw-w64 provides, for one, allocates on every call. The driver allocates
// nothing, but for the one heap copy of a refused text too long for its fixed
// buffer.
TEST_F(WinePlc, TheModuleAllocatesNothingButForTheLongRefusal) {
  StartPlc(tavro::sim::Model::kPs32);
  // Every kind of line the reader meets: an entry for another instance, one
  // for this one, a comment, an illegal type and an empty line.
  WriteFile("TAVRO01.INT", "#02 = 6\r\n#01 = 2\r\n; PLC types\r\n#01 = 7\r\n\r\n");
  // The ten telegrams of the first six transfers go through; the read and
  // the write after them fail once.
  using tavro::sim::FaultKind;
  std::vector<tavro::sim::Fault> script(10, tavro::sim::Fault{});
  script.push_back({FaultKind::kBadLrc});
  script.push_back({FaultKind::kNone});
  script.push_back({FaultKind::kNoReply});
  plc_->Script(script);
  const auto run = prefix_->Run(tavro::wine::ThisRun().exe_form + "/alloc_probe.exe", {tavro::wine::kPortName}, work_);
  ASSERT_EQ(run.exit_code, 0) << run.text << run.errors;

  // "<what> <result> <allocations>[ value]", in the probe's order, apart
  // from the driver's log lines.
  std::vector<std::string> results;
  std::string log;
  std::istringstream lines(run.text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("log ", 0) == 0) {
      log += line.substr(0, 200) + "\n";
    } else {
      results.push_back(line);
    }
  }
  EXPECT_EQ(results, (std::vector<std::string>{
                         "self-check 0 1",  // the counter sees an allocation through the wrapped malloc
                         "ColdStart 0 0",
                         "SingleAddressParser mw12 0 0",
                         "SingleAddressParser M3.4 0 0",
                         "BlockAddressParser MB0.0:16 0 0",
                         "SingleAddressParser x12 1 0",
                         "SingleAddressParser M12.16 1 0",
                         "SingleAddressParser mb12.9 1 0",
                         "SingleAddressParser QW64 1 0",
                         "SingleAddressParser mw123456789 1 0",
                         "SingleAddressParser m*10000 1 1",
                         "SingleRead MW12 0 0 4660",
                         "SingleWrite MW12 0 0",
                         "SingleWrite M3.4 0 0",
                         "SingleRead M3.4 0 0 1",
                         "BlockWrite MW100:3 0 0",
                         "BlockRead MB0.0:16 0 0",
                         "SingleRead MW12 (retried) 0 0 48879",
                         "SingleWrite MW14 (retried) 0 0",
                         "EndKov 0 0",
                     }))
      << log;
  // The paths the counts cover: every line of the file, and both retries.
  for (const char* line : {"log [8] TAVRO> current KOV 1 != given number 2", "log [32] TAVRO> KOV 1 is PS32 plc",
                           "log [32] TAVRO> ReadIntFile() illegal line 3 in 'TAVRO01.INT'",
                           "log [32] TAVRO> ReadInitFile()  illegal PLC type line 4 in 'TAVRO01.INT'",
                           "log [8] TAVRO> DoRead() error receiving data, retry 1 'MW12'",
                           "log [8] TAVRO> DoWrite() error receiving permission, retry 1 'MW14'"}) {
    EXPECT_NE(run.text.find(std::string(line) + "\n"), std::string::npos) << line;
  }
  const std::string whole = "log [8] TAVRO> Parse() wrong length address string '" + std::string(10000, 'M') + "'\n";
  EXPECT_NE(run.text.find(whole), std::string::npos) << "the 10,000-character text is quoted whole";
  EXPECT_EQ(plc_->Operand("MW14"), 7);
}

}  // namespace
