/*
 * Gives each test a fresh temporary folder as its working directory. SetUp records the current
 * directory, creates a unique folder under TMPDIR (or /tmp when TMPDIR is unset or empty) and
 * changes into it. TearDown changes back and removes the folder with all it holds. WriteFile and
 * MakeFolder work on relative names, so they need SetUp to have run.
 */
#include "work_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace tavro::test {

void WorkDirTest::SetUp() {
  char previous[PATH_MAX];
  ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
  previous_ = previous;
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tavro-instance-XXXXXX";
  // mkdtemp replaces the trailing XXXXXX in place, so pattern must be writable and afterwards
  // holds the folder's path.
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  dir_ = pattern;
  ASSERT_EQ(chdir(dir_.c_str()), 0);
}

void WorkDirTest::TearDown() {
  if (!previous_.empty()) {
    EXPECT_EQ(chdir(previous_.c_str()), 0);
  }
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

void WorkDirTest::WriteFile(const std::string& name, const std::string& bytes) {
  std::FILE* file = std::fopen(name.c_str(), "wb");
  ASSERT_NE(file, nullptr) << name;
  ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
  ASSERT_EQ(std::fclose(file), 0);
}

void WorkDirTest::MakeFolder(const std::string& name) { ASSERT_EQ(mkdir(name.c_str(), 0755), 0) << name; }

}  // namespace tavro::test
