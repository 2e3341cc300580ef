#include "cli/port_check.h"

#include <fcntl.h>
#include <dirent.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "cli/output.h"

namespace tavro::cli {
namespace {

// The process that holds the advisory lock on the device, from /proc/locks:
// "1: FLOCK  ADVISORY  WRITE 1234 00:19:5 0 EOF".
std::string LockHolder(const struct stat& device) {
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, pid, id;
    fields >> number >> kind >> mode >> access >> pid >> id;
    if (kind != "FLOCK") continue;
    unsigned major_number = 0, minor_number = 0;
    unsigned long long inode = 0;
    if (std::sscanf(id.c_str(), "%x:%x:%llu", &major_number, &minor_number, &inode) != 3) continue;
    if (major_number != major(device.st_dev) || minor_number != minor(device.st_dev) || inode != device.st_ino)
      continue;
    std::string name;
    std::ifstream(std::string("/proc/") + pid + "/comm") >> name;
    return ", pid " + pid + (name.empty() ? "" : " (" + name + ")");
  }
  return "";
}

std::string Held(const struct stat& device) {
  return "it is held by another process" + LockHolder(device) + "; close that program or use another port";
}

std::string NotPermitted(const struct stat& device) {
  const group* owner = getgrgid(device.st_gid);
  const std::string group_name = owner != nullptr ? owner->gr_name : std::to_string(device.st_gid);
  const bool group_may = (device.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP);
  if (!group_may) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(device.st_mode & 07777));
    return std::string("not permitted for this user (the device's mode ") + mode +
           " lets only its owner open it: run as that user or change the device's permissions)";
  }
  return "not permitted for this user (the device belongs to group " + group_name +
         ": add the user to it, e.g. sudo usermod -aG " + group_name + " $USER, and log in again)";
}

std::string RefusedSettings(const LineSettings& settings) {
  const int data_bits = settings.data_bits & 0xFF;
  const int stop_bits = settings.stop_bits & 0xFF;
  const std::string prefix = "it refuses the line settings " + LineText(settings);
  if (stop_bits == 1 && data_bits != 5)
    return prefix + ": one and a half stop bits go with 5 data bits only (-s 1.5 needs -d 5)";
  if (stop_bits == 2 && data_bits == 5)
    return prefix + ": 5 data bits take one or one and a half stop bits (-s 1 or -s 1.5)";
  return prefix + " (check -b, -d, -s and -P against what the device supports)";
}

}  // namespace

std::string PortProblem(const std::string& path, const LineSettings& settings) {
  struct stat device {};
  if (stat(path.c_str(), &device) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return "it does not exist (check the device name)";
    if (errno == EACCES) return "not permitted for this user (a folder on the way may not be entered)";
    return std::strerror(errno);
  }
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    if (error == EACCES || error == EPERM) return NotPermitted(device);
    if (error == EBUSY) return Held(device);
    if (error == ENXIO || error == ENODEV || error == EIO) return "no device answers behind it (unplugged?)";
    return std::strerror(error);
  }
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) return Held(device);
  termios current{};
  if (tcgetattr(fd, &current) != 0) return "it is not a serial device (check the device name)";
  return RefusedSettings(settings);
}

namespace {

// The pseudo-terminal number of /dev/pts/N, or -1 for any other device.
int PseudoTerminalNumber(const std::string& path) {
  char resolved[4096];
  if (realpath(path.c_str(), resolved) == nullptr) return -1;
  int number = -1;
  char rest = 0;
  return std::sscanf(resolved, "/dev/pts/%d%c", &number, &rest) == 1 ? number : -1;
}

// Whether the open file `fd` of process `pid` is the master of pseudo-terminal
// `number`: the kernel names its number in the file's fdinfo.
bool IsMasterOf(const std::string& pid, const char* fd, int number) {
  std::ifstream info("/proc/" + pid + "/fdinfo/" + fd);
  for (std::string line; std::getline(info, line);) {
    if (line.rfind("tty-index:", 0) == 0) return std::atoi(line.c_str() + 10) == number;
  }
  return false;
}

}  // namespace

std::string OtherProcessesOnPort(const std::string& path) {
  struct stat device {};
  if (stat(path.c_str(), &device) != 0 || !S_ISCHR(device.st_mode)) return "";
  const int pty_number = PseudoTerminalNumber(path);
  const std::string self = std::to_string(getpid());
  std::string found;
  DIR* processes = opendir("/proc");
  if (processes == nullptr) return "";
  while (const dirent* process = readdir(processes)) {
    const std::string pid = process->d_name;
    if (pid.find_first_not_of("0123456789") != std::string::npos || pid == self) continue;
    const std::string fds = "/proc/" + pid + "/fd";
    DIR* open_files = opendir(fds.c_str());
    if (open_files == nullptr) continue;  // another user's process: not ours to look into
    bool holds = false;
    bool far_end = false;  // the other side of a pseudo-terminal (a simulator): the PLC, not a reader
    while (const dirent* fd = readdir(open_files)) {
      struct stat file {};
      if (fd->d_name[0] == '.' || stat((fds + "/" + fd->d_name).c_str(), &file) != 0) continue;
      if (S_ISCHR(file.st_mode) && file.st_rdev == device.st_rdev) holds = true;
      if (pty_number >= 0 && IsMasterOf(pid, fd->d_name, pty_number)) far_end = true;
    }
    closedir(open_files);
    if (!holds || far_end) continue;
    std::string name;
    std::ifstream(std::string("/proc/") + pid + "/comm") >> name;
    found += (found.empty() ? "pid " : ", pid ") + pid + (name.empty() ? "" : " (" + name + ")");
  }
  closedir(processes);
  return found;
}

}  // namespace tavro::cli
