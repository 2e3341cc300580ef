// The private working folder of -m: a fresh folder holding only the
// initialisation file that names the PLC model for the instance. The tool
// changes into it before ColdStart, so the driver's own lookup finds that file
// and nothing else, and removes it on the way out.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "cli/settings.h"

namespace tavro::cli {

// "TAVRO.INT" with the one line "#NN = 2" (PS32) or "#NN = 6" (PS306/PS316).
// The entry format holds instance numbers 0 to 99 only.
constexpr int32_t kHighestEntryNumber = 99;
std::string InitFileLine(int32_t number, line::PlcModel model);

class PrivateWorkDir {
 public:
  // Creates the folder and the file and changes into it; throws Failure
  // (cannot run) when any step fails.
  static std::unique_ptr<PrivateWorkDir> Enter(int32_t number, line::PlcModel model);
  ~PrivateWorkDir();  // back to the earlier folder; the file and folder removed
  PrivateWorkDir(const PrivateWorkDir&) = delete;
  PrivateWorkDir& operator=(const PrivateWorkDir&) = delete;

  const std::string& path() const { return path_; }

 private:
  PrivateWorkDir() = default;
  std::string path_;
  int earlier_ = -1;  // descriptor of the folder to return to
};

}  // namespace tavro::cli
