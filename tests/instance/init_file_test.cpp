// The PLC-model initialisation file: which file an instance reads, how its
// lines are split and scanned, and every message with its level.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "init_lines.h"
#include "lifecycle_fixture.h"
#include "testsupport/module_fixture.h"
#include "work_dir.h"

namespace tavro::test {
namespace {

using namespace init;

struct Reading {
  int model;
  std::vector<LogLine> lines;
};

class InitFile : public WorkDirTest {
 protected:
  // The model instance `number` learns at a ColdStart without a port, and
  // the lines the file gives between the version line and the exit line.
  static Reading ReadAs(int32_t number) {
    InstanceBlock block;
    ColdStartParams params = ColdParams("COM1", 0, 10, LineSettings{9600, 8, 2, 0});
    LogCapture log;
    EXPECT_EQ(Kov(KOV_COLD_START, block.get(), &params, number), KOV_RESULT_OK);
    Lines lines = log.lines();
    EXPECT_GE(lines.size(), 2u);
    if (lines.size() < 2) return {block->model, lines};
    EXPECT_TRUE(IsVersionLine(lines.front())) << lines.front().text;
    EXPECT_EQ(lines.back(), lifecycle::ColdExit());
    return {block->model, Lines(lines.begin() + 1, lines.end() - 1)};
  }
};

TEST_F(InitFile, NoFileWarnsAndFallsBackToPs32) {
  const Reading reading = ReadAs(5);
  EXPECT_EQ(reading.model, KOV_MODEL_PS32);
  EXPECT_EQ(reading.lines, (Lines{NoFile(), Default()}));
}

// Every file holds one line that is not an entry, so that the message names
// the file that was read.
struct NameCase {
  int32_t number;
  std::vector<std::string> files;
  std::vector<std::string> folders;
  std::string read;
};

TEST_F(InitFile, NamesAreTriedInOrder) {
  const std::vector<NameCase> cases = {
      {5, {"TAVRO05.INT", "TAVRO5.INT", "TAVRO.INT"}, {}, "TAVRO05.INT"},
      {5, {"TAVRO5.INT", "TAVRO.INT"}, {}, "TAVRO5.INT"},
      {5, {"TAVRO.INT"}, {}, "TAVRO.INT"},
      {5, {"TAVRO005.INT", "TAVRO.INT"}, {}, "TAVRO.INT"},
      {5, {"TAVRO5.INT", "TAVRO.INT"}, {"TAVRO05.INT"}, "TAVRO5.INT"},
      {12, {"TAVRO12.INT", "TAVRO.INT"}, {}, "TAVRO12.INT"},
      {12, {"TAVRO.INT"}, {}, "TAVRO.INT"},
      {0, {"TAVRO00.INT", "TAVRO0.INT", "TAVRO.INT"}, {}, "TAVRO00.INT"},
      {0, {"TAVRO0.INT", "TAVRO.INT"}, {}, "TAVRO0.INT"},
      {123, {"TAVRO123.INT", "TAVRO.INT"}, {}, "TAVRO123.INT"},
      {-1, {"TAVRO4294967295.INT", "TAVRO.INT"}, {}, "TAVRO4294967295.INT"},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.read + " for instance " + std::to_string(c.number));
    TearDown();
    SetUp();
    for (const auto& name : c.files) WriteFile(name, "x\n");
    for (const auto& name : c.folders) MakeFolder(name);
    const Reading reading = ReadAs(c.number);
    EXPECT_EQ(reading.lines, (Lines{IllegalLine(1, c.read), Default()}));
    EXPECT_EQ(reading.model, KOV_MODEL_PS32);
  }
}

// One file shared by several instances, each taking its own line.
constexpr char kSharedFile[] =
    "#01 = 2\n"
    "#02 = 6\n"
    "\n"
    "; PLC types\n"
    "#3=2\n"
    "#04 = 5\n";

Lines SharedFileLines(int32_t number) {
  const std::string file = "TAVRO.INT";
  switch (number) {
    case 1:
      return {Ps32(1), OtherKov(1, 2), IllegalLine(4, file), OtherKov(1, 3), IllegalType(6, file)};
    case 2:
      return {OtherKov(2, 1), Ps306(2), IllegalLine(4, file), OtherKov(2, 3), IllegalType(6, file)};
    case 3:
      return {OtherKov(3, 1), OtherKov(3, 2), IllegalLine(4, file), Ps32(3), IllegalType(6, file)};
    default:
      return {OtherKov(4, 1), OtherKov(4, 2), IllegalLine(4, file), OtherKov(4, 3), IllegalType(6, file), Default()};
  }
}

TEST_F(InitFile, SharedFileServesEachInstance) {
  const int expected_model[] = {0, KOV_MODEL_PS32, KOV_MODEL_PS306_PS316, KOV_MODEL_PS32, KOV_MODEL_PS32};
  for (const char* ending : {"\n", "\r\n"}) {
    std::string bytes = kSharedFile;
    if (std::string(ending) != "\n") {
      bytes.clear();
      for (char c : std::string(kSharedFile)) bytes += c == '\n' ? std::string(ending) : std::string(1, c);
    }
    WriteFile("TAVRO.INT", bytes);
    for (int32_t number = 1; number <= 4; ++number) {
      SCOPED_TRACE("instance " + std::to_string(number) + (bytes.find('\r') != std::string::npos ? " CR LF" : " LF"));
      const Reading reading = ReadAs(number);
      EXPECT_EQ(reading.lines, SharedFileLines(number));
      EXPECT_EQ(reading.model, expected_model[number]);
    }
  }
}

// The whole file TAVRO05.INT, as instance 5 reads it.
struct LineCase {
  std::string file;
  Lines lines;
  int model;
};

TEST_F(InitFile, LinesAreScannedAsEntriesOrRefused) {
  const std::string f = "TAVRO05.INT";
  const std::vector<LineCase> cases = {
      {"#05 = 6\n", {Ps306(5)}, 1},
      {"#5=6\n", {Ps306(5)}, 1},
      {"#  5 = 6\n", {Ps306(5)}, 1},
      {"#\t5\t=\t6\n", {Ps306(5)}, 1},
      {"#05 =6\n", {Ps306(5)}, 1},
      {"#05= 6\n", {Ps306(5)}, 1},
      {"#05 = 62\n", {Ps306(5)}, 1},
      {"#05 = 26\n", {Ps32(5)}, 0},
      {"#05 = 6 is the press line\n", {Ps306(5)}, 1},
      {"#05 = 6", {Ps306(5)}, 1},
      {"#+5 = 6\n", {Ps306(5)}, 1},
      {"#-5 = 6\n", {OtherKov(5, -5), Default()}, 0},
      {"#07 = 6\n", {OtherKov(5, 7), Default()}, 0},
      {"#05 = 7\n", {IllegalType(1, f), Default()}, 0},
      {"#05 = 0\n", {IllegalType(1, f), Default()}, 0},
      {"#99 = 9\n", {IllegalType(1, f), Default()}, 0},
      {"#123 = 2\n", {IllegalLine(1, f), Default()}, 0},
      {"#005 = 2\n", {IllegalLine(1, f), Default()}, 0},
      {" #05 = 6\n", {IllegalLine(1, f), Default()}, 0},
      {"#05 = x\n", {IllegalLine(1, f), Default()}, 0},
      {"#05 = +6\n", {IllegalLine(1, f), Default()}, 0},
      {"#05\n", {IllegalLine(1, f), Default()}, 0},
      {"05 = 6\n", {IllegalLine(1, f), Default()}, 0},
      {"   \n", {IllegalLine(1, f), Default()}, 0},
      {"\n", {Default()}, 0},
      {"", {Default()}, 0},
      // Carriage returns: dropped before a line feed only.
      {"\r\n", {Default()}, 0},
      {"\r\r\n", {IllegalLine(1, f), Default()}, 0},
      {"#05 = 6\r\n", {Ps306(5)}, 1},
      {"#05 = 6\r\r\n", {Ps306(5)}, 1},
      {"#05\r= 6\r\n", {Ps306(5)}, 1},
      {"#05 = 2\r", {Ps32(5)}, 0},
      // The byte 0x1A ends the file, wherever it stands.
      {"#05 = 2\n\x1A#05 = 6\n", {Ps32(5)}, 0},
      {"#05 = 6\x1A\n#05 = 2\n", {Ps306(5)}, 1},
      {"\x1A#05 = 6\n", {Default()}, 0},
      {"#05 = 2\r\x1A\n#05 = 6\n", {Ps32(5)}, 0},
      // Every line applies in turn; the last entry for the instance decides.
      {"#05 = 6\n#05 = 2\n", {Ps306(5), Ps32(5)}, 0},
      {"#05 = 2\nbad\n#05 = 6\n", {Ps32(5), IllegalLine(2, f), Ps306(5)}, 1},
      {"#05 = 6\n#05 = 7\n", {Ps306(5), IllegalType(2, f)}, 1},
      {"\n\n\n#5 = 5\n", {IllegalType(4, f), Default()}, 0},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.file));
    WriteFile(f, c.file);
    const Reading reading = ReadAs(5);
    EXPECT_EQ(reading.lines, c.lines);
    EXPECT_EQ(reading.model, c.model);
  }
}

// A line is read in pieces of at most 255 characters (its line feed
// included after a carriage return before it was dropped); each piece counts.
struct LengthCase {
  size_t length;
  std::string ending;
  Lines lines;
};

TEST_F(InitFile, LongLinesCountAsSeveralLines) {
  const std::string f = "TAVRO05.INT";
  const std::vector<LengthCase> cases = {
      {254, "\n", {IllegalLine(1, f), IllegalLine(2, f)}},
      {254, "\r\n", {IllegalLine(1, f), IllegalLine(2, f)}},
      {255, "\n", {IllegalLine(1, f), IllegalLine(3, f)}},
      {255, "\r\n", {IllegalLine(1, f), IllegalLine(3, f)}},
      {256, "\n", {IllegalLine(1, f), IllegalLine(2, f), IllegalLine(3, f)}},
      {510, "\n", {IllegalLine(1, f), IllegalLine(2, f), IllegalLine(4, f)}},
      {511, "\n", {IllegalLine(1, f), IllegalLine(2, f), IllegalLine(3, f), IllegalLine(4, f)}},
  };
  for (const LengthCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.length) + (c.ending.size() == 2 ? " CR LF" : " LF"));
    WriteFile(f, std::string(c.length, 'x') + c.ending + "end" + c.ending);
    Lines expected = c.lines;
    expected.push_back(Default());
    EXPECT_EQ(ReadAs(5).lines, expected);
  }
}

TEST_F(InitFile, ThreeHundredCharacterLineMovesLaterLineNumbers) {
  const std::string f = "TAVRO05.INT";
  // The first piece holds the entry; the second is the rest of the line.
  WriteFile(f, "#05 = 6" + std::string(293, 'x') + "\n#05 = 2\n; plc types\n#05 = 4\n");
  const Reading reading = ReadAs(5);
  EXPECT_EQ(reading.lines, (Lines{Ps306(5), IllegalLine(2, f), Ps32(5), IllegalLine(4, f), IllegalType(5, f)}));
  EXPECT_EQ(reading.model, KOV_MODEL_PS32);
}

TEST_F(InitFile, LineCounterWrapsAtSixteenBits) {
  const std::string f = "TAVRO05.INT";
  WriteFile(f, std::string(65534, '\n') + "a\n" + "b\n" + "c\n");
  EXPECT_EQ(ReadAs(5).lines, (Lines{IllegalLine(65535, f), IllegalLine(0, f), IllegalLine(1, f), Default()}));
}

TEST_F(InitFile, EachStartReadsTheFileAgain) {
  WriteFile("TAVRO.INT", "#05 = 6\n");
  EXPECT_EQ(ReadAs(5).model, KOV_MODEL_PS306_PS316);
  WriteFile("TAVRO.INT", "#05 = 2\n");
  EXPECT_EQ(ReadAs(5).model, KOV_MODEL_PS32);
}

// Every line "#" + up to `length` characters of `alphabet`, one per file line.
std::vector<std::string> LinesOver(const std::string& alphabet, size_t length) {
  std::vector<std::string> lines{"#"};
  for (size_t from = 0; length > 0; --length) {
    const size_t to = lines.size();
    for (size_t i = from; i < to; ++i) {
      for (const char c : alphabet) lines.push_back(lines[i] + c);
    }
    from = to;
  }
  return lines;
}

// An entry is what the C library's sscanf reads with "#%02u = %01u": the
// lines of a file over small alphabets, white space, signs and all, give the
// messages and the model that its reading of each line gives.
TEST_F(InitFile, EntriesAreReadAsTheStandardScanReadsThem) {
  constexpr int32_t kNumber = 6;
  const std::vector<std::string> alphabets[] = {
      LinesOver(" \t+-06=x", 5),
      LinesOver("\v\f\r\n 2-=", 4),
  };
  for (const std::vector<std::string>& candidates : alphabets) {
    std::string file;
    Lines expected;
    int model = -1;
    uint16_t line_number = 0;
    for (std::string line : candidates) {
      // The reader ends a line at its line feed and drops a carriage return
      // before one: such a line is no line of its own.
      if (const size_t feed = line.find('\n'); feed != std::string::npos) line.resize(feed);
      if (!line.empty() && line.back() == '\r') continue;
      file += line + "\n";
      ++line_number;
      unsigned kov = 0;
      unsigned type = 0;
      if (std::sscanf((line + "\n").c_str(), "#%02u = %01u", &kov, &type) != 2) {
        expected.push_back(IllegalLine(line_number, "TAVRO.INT"));
      } else if (type != 2 && type != 6) {
        expected.push_back(IllegalType(line_number, "TAVRO.INT"));
      } else if (kov != kNumber) {
        expected.push_back(OtherKov(kNumber, static_cast<int>(kov)));
      } else {
        model = type == 2 ? KOV_MODEL_PS32 : KOV_MODEL_PS306_PS316;
        expected.push_back(type == 2 ? Ps32(kNumber) : Ps306(kNumber));
      }
    }
    if (model == -1) expected.push_back(Default());
    ASSERT_GT(expected.size(), 1000u);
    WriteFile("TAVRO.INT", file);
    const Reading reading = ReadAs(kNumber);
    EXPECT_EQ(reading.model, model == -1 ? KOV_MODEL_PS32 : model);
    ASSERT_EQ(reading.lines.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      ASSERT_EQ(reading.lines[i], expected[i]) << "line " << i + 1 << " of the file";
    }
  }
}

}  // namespace
}  // namespace tavro::test
