// The Windows images as a loader sees them, read with objdump, for all four
// builds (32- and 64-bit, each host-module form): tavro.dll exports KovMain
// alone and imports err from the host module of its form and nothing but
// system DLLs; the stand-in host exports err from that module. These checks
// hold also where the 32-bit build cannot be run.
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
  const char* format;       // as objdump names it
  const char* host_module;  // TAVRO_HOST_MODULE of the build
};

std::ostream& operator<<(std::ostream& out, const Build& build) { return out << build.name; }

std::vector<Build> Builds() {
  return {{"i686", TAVRO_WIN32_DIR, TAVRO_OBJDUMP_I686, "pei-i386", "PALVEX.EXE"},
          {"i686_dll_host", TAVRO_WIN32_DLL_DIR, TAVRO_OBJDUMP_I686, "pei-i386", "PALVEX.DLL"},
          {"x86_64", TAVRO_WIN64_DIR, TAVRO_OBJDUMP_X86_64, "pei-x86-64", "PALVEX.EXE"},
          {"x86_64_dll_host", TAVRO_WIN64_DLL_DIR, TAVRO_OBJDUMP_X86_64, "pei-x86-64", "PALVEX.DLL"}};
}

bool DllForm(const Build& build) { return std::string(build.host_module) == "PALVEX.DLL"; }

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
    EXPECT_TRUE(std::filesystem::exists(path)) << path << " is missing: make test-windows builds it";
    return ReadImage(GetParam().objdump, path);
  }
};

TEST_P(WindowsImage, DriverExportsKovMainAloneAndImportsErrFromTheHostModule) {
  const std::string host = GetParam().host_module;
  const Image dll = Read("tavro.dll");
  EXPECT_EQ(dll.format, GetParam().format);
  EXPECT_EQ(dll.exports, std::vector<std::string>{"KovMain"});
  ASSERT_TRUE(dll.imports.count(host)) << "no import from " << host;
  EXPECT_EQ(dll.imports.at(host), std::vector<std::string>{"err"});
  for (const auto& [name, functions] : dll.imports) {
    if (name == host) continue;
    EXPECT_TRUE(kSystemDlls.count(name)) << "tavro.dll needs " << name << ", which is not a system DLL";
  }
}

TEST_P(WindowsImage, DriverReachesThePortThroughTheCommunicationsFunctions) {
  const Image dll = Read("tavro.dll");
  ASSERT_TRUE(dll.imports.count("KERNEL32.dll"));
  const auto& kernel32 = dll.imports.at("KERNEL32.dll");
  const std::set<std::string> imported(kernel32.begin(), kernel32.end());
  for (const char* function : {"CreateFileA", "GetCommState", "SetCommState", "GetCommTimeouts", "SetCommTimeouts",
                               "SetupComm", "ClearCommError", "PurgeComm", "ReadFile", "WriteFile", "CloseHandle"}) {
    EXPECT_TRUE(imported.count(function)) << function;
  }
}

// PALVEX.EXE form: palvex.exe exports err. PALVEX.DLL form: palvex.dll
// exports err (and the stand-in's own log options), and palvex_loader.exe,
// which loads it at run time, exports nothing.
TEST_P(WindowsImage, HostExportsErrAndNeedsOnlySystemDlls) {
  struct Expected {
    const char* file;
    std::vector<std::string> exports;
  };
  const std::vector<Expected> files =
      DllForm(GetParam())
          ? std::vector<Expected>{{"palvex.dll", {"PalvexLogOptions", "err"}}, {"palvex_loader.exe", {}}}
          : std::vector<Expected>{{"palvex.exe", {"err"}}};
  for (const Expected& expected : files) {
    SCOPED_TRACE(expected.file);
    const Image image = Read(expected.file);
    EXPECT_EQ(image.format, GetParam().format);
    EXPECT_EQ(image.exports, expected.exports);
    for (const auto& [name, functions] : image.imports) {
      EXPECT_TRUE(kSystemDlls.count(name)) << expected.file << " needs " << name << ", which is not a system DLL";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Builds, WindowsImage, testing::ValuesIn(Builds()),
                         [](const testing::TestParamInfo<Build>& build) { return std::string(build.param.name); });

}  // namespace
