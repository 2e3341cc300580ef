#include "cli/workdir.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli/exit_codes.h"

namespace tavro::cli {
namespace {

constexpr char kInitFile[] = "TAVRO.INT";

std::string TempRoot() {
  const char* root = std::getenv("TMPDIR");
  return root != nullptr && *root != '\0' ? root : "/tmp";
}

Failure CannotRun(const std::string& what) { return {kExitCannotRun, what + ": " + std::strerror(errno)}; }

}  // namespace

std::string InitFileLine(int32_t number, line::PlcModel model) {
  char line[32];
  std::snprintf(line, sizeof line, "#%02d = %d\n", number, model == line::PlcModel::kPs32 ? 2 : 6);
  return line;
}

std::unique_ptr<PrivateWorkDir> PrivateWorkDir::Enter(int32_t number, line::PlcModel model) {
  std::unique_ptr<PrivateWorkDir> dir(new PrivateWorkDir);
  std::string pattern = TempRoot() + "/tavro.XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw CannotRun("cannot create a working folder in " + TempRoot());
  dir->path_ = pattern;

  const std::string file = dir->path_ + "/" + kInitFile;
  std::FILE* out = std::fopen(file.c_str(), "w");
  if (out == nullptr) throw CannotRun("cannot write " + file);
  const std::string line = InitFileLine(number, model);
  const bool written = std::fputs(line.c_str(), out) >= 0;
  if (std::fclose(out) != 0 || !written) throw CannotRun("cannot write " + file);

  dir->earlier_ = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (chdir(dir->path_.c_str()) != 0) throw CannotRun("cannot change into " + dir->path_);
  return dir;
}

PrivateWorkDir::~PrivateWorkDir() {
  if (earlier_ >= 0) {
    // The folder we came from may be gone; leave the private one all the same.
    const bool left = fchdir(earlier_) == 0 || chdir("/") == 0;
    (void)left;
    close(earlier_);
  }
  if (path_.empty()) return;
  unlink((path_ + "/" + kInitFile).c_str());
  rmdir(path_.c_str());
}

}  // namespace tavro::cli
