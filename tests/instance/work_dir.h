// A fresh temporary folder as the process's working directory for the length
// of one test, so that the driver finds the initialisation files written
// there (each test case runs in a process of its own under CTest).
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace tavro::test {

class WorkDirTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Writes `bytes` to `name` in the working directory, unchanged.
  void WriteFile(const std::string& name, const std::string& bytes);
  void MakeFolder(const std::string& name);
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  std::string previous_;
};

}  // namespace tavro::test
