#include "cli/port_name.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cli/exit_codes.h"

namespace tavro::cli {

PortName::PortName(const std::string& path, bool folder_changes) : path_(path), for_driver_(path) {
  const bool relative = path.empty() || path.front() != '/';
  if (path.size() <= kLongestPortName && !(relative && folder_changes)) return;
  held_ = open(path.c_str(), O_PATH | O_CLOEXEC);
  if (held_ < 0) throw Failure{kExitLineFailure, "cannot open port " + path + ": " + std::strerror(errno)};
  for_driver_ = "/dev/fd/" + std::to_string(held_);
  if (for_driver_.size() > kLongestPortName) {
    close(held_);
    held_ = -1;
    throw Failure{kExitCannotRun, "port " + path + ": too many open files to name it for the driver"};
  }
}

PortName::~PortName() {
  if (held_ >= 0) close(held_);
}

}  // namespace tavro::cli
