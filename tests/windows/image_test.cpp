// The Windows images as a loader sees them, read with objdump: tavro.dll
// exports KovMain alone and imports err from PALVEX.EXE and nothing but
// system DLLs; palvex.exe exports err. The 32-bit build cannot run on this
// kind of machine, so these checks are what it gets besides its compilation
// (which holds the 32-bit layout assertions of kov.h).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Build {
  const char* name;
  std::string dir;
  std::string objdump;
  const char* format;  // as objdump names it
};

std::ostream& operator<<(std::ostream& out, const Build& build) { return out << build.name; }

std::vector<Build> Builds() {
  return {{"i686", TAVRO_WIN32_DIR, TAVRO_OBJDUMP_I686, "pei-i386"},
          {"x86_64", TAVRO_WIN64_DIR, TAVRO_OBJDUMP_X86_64, "pei-x86-64"}};
}

struct Image {
  std::string format;
  std::vector<std::string> exports;
  std::map<std::string, std::vector<std::string>> imports;  // DLL name -> names
};

std::string Capture(const std::string& command) {
  std::string text;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return text;
  char buffer[4096];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
  ::pclose(pipe);
  return text;
}

std::string Trim(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Reads the parts of `objdump -p` that matter here: the file format, the
// export name table and the import tables.
Image ReadImage(const std::string& objdump, const std::string& path) {
  Image image;
  std::istringstream lines(Capture(objdump + " -p '" + path + "' 2>&1"));
  enum class Section { kNone, kExportNames, kImportHeader, kImportNames } section = Section::kNone;
  std::string dll;
  for (std::string line; std::getline(lines, line);) {
    const std::string text = Trim(line);
    if (const size_t at = line.find("file format "); at != std::string::npos && image.format.empty()) {
      image.format = Trim(line.substr(at + 12));
      continue;
    }
    if (text == "[Ordinal/Name Pointer] Table") {
      section = Section::kExportNames;
      continue;
    }
    if (text.rfind("DLL Name: ", 0) == 0) {
      dll = text.substr(10);
      image.imports[dll];
      section = Section::kImportHeader;
      continue;
    }
    if (text.empty()) {
      section = Section::kNone;
      continue;
    }
    switch (section) {
      case Section::kExportNames:
        if (text[0] == '[') image.exports.push_back(Trim(text.substr(text.find(']') + 1)));
        break;
      case Section::kImportHeader:
        if (text.rfind("vma:", 0) == 0) section = Section::kImportNames;
        break;
      case Section::kImportNames: {
        // "8398	    1  err": address, hint, name.
        std::istringstream fields(text);
        std::string address, hint, name;
        fields >> address >> hint >> name;
        if (!name.empty()) image.imports[dll].push_back(name);
        break;
      }
      case Section::kNone:
        break;
    }
  }
  return image;
}

// What any Windows system provides; the runtime is inside the images.
const std::set<std::string> kSystemDlls = {"KERNEL32.dll", "msvcrt.dll"};

class WindowsImage : public testing::TestWithParam<Build> {
 protected:
  void SetUp() override {
    if (GetParam().objdump.empty()) GTEST_SKIP() << "no objdump for " << GetParam().name << " (binutils-mingw-w64)";
  }
  Image Read(const char* file) {
    const std::string path = GetParam().dir + "/" + file;
    EXPECT_TRUE(std::filesystem::exists(path)) << path << " is missing: run make windows first";
    return ReadImage(GetParam().objdump, path);
  }
};

TEST_P(WindowsImage, DriverExportsKovMainAloneAndImportsErrFromPalvex) {
  const Image dll = Read("tavro.dll");
  EXPECT_EQ(dll.format, GetParam().format);
  EXPECT_EQ(dll.exports, std::vector<std::string>{"KovMain"});
  ASSERT_TRUE(dll.imports.count("PALVEX.EXE")) << "no import from PALVEX.EXE";
  EXPECT_EQ(dll.imports.at("PALVEX.EXE"), std::vector<std::string>{"err"});
  for (const auto& [name, functions] : dll.imports) {
    if (name == "PALVEX.EXE") continue;
    EXPECT_TRUE(kSystemDlls.count(name)) << "tavro.dll needs " << name << ", which is not a system DLL";
  }
}

TEST_P(WindowsImage, DriverReachesThePortThroughTheCommunicationsFunctions) {
  const Image dll = Read("tavro.dll");
  ASSERT_TRUE(dll.imports.count("KERNEL32.dll"));
  const auto& kernel32 = dll.imports.at("KERNEL32.dll");
  const std::set<std::string> imported(kernel32.begin(), kernel32.end());
  for (const char* function : {"CreateFileA", "GetCommState", "SetCommState", "GetCommTimeouts", "SetCommTimeouts",
                               "SetupComm", "ClearCommError", "PurgeComm", "ReadFile", "WriteFile",
                               "CloseHandle"}) {
    EXPECT_TRUE(imported.count(function)) << function;
  }
}

TEST_P(WindowsImage, HostExportsErrAndNeedsOnlySystemDlls) {
  const Image exe = Read("palvex.exe");
  EXPECT_EQ(exe.format, GetParam().format);
  EXPECT_EQ(exe.exports, std::vector<std::string>{"err"});
  for (const auto& [name, functions] : exe.imports) {
    EXPECT_TRUE(kSystemDlls.count(name)) << "palvex.exe needs " << name << ", which is not a system DLL";
  }
}

INSTANTIATE_TEST_SUITE_P(Builds, WindowsImage, testing::ValuesIn(Builds()),
                         [](const testing::TestParamInfo<Build>& build) { return std::string(build.param.name); });

}  // namespace
