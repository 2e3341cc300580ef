// The name handed to the driver for a port. The driver's port name holds at
// most 11 characters, and it opens the name from the current folder, which -m
// changes. A path that is longer, or relative while the folder changes, is
// passed as /dev/fd/N of a path-only descriptor held here: opening that name
// opens the device itself, afresh and exclusively, as the driver expects.
#pragma once

#include <string>

namespace tavro::cli {

class PortName {
 public:
  // Throws Failure (line failure) when a path that must be held does not exist.
  PortName(const std::string& path, bool folder_changes);
  ~PortName();
  PortName(const PortName&) = delete;
  PortName& operator=(const PortName&) = delete;

  const std::string& path() const { return path_; }
  const std::string& for_driver() const { return for_driver_; }

 private:
  std::string path_;
  std::string for_driver_;
  int held_ = -1;
};

constexpr size_t kLongestPortName = 11;

}  // namespace tavro::cli
