/*
 * Builds the parameter blocks the commands take, recognises the version line a ColdStart logs
 * first, and inspects this process's descriptors through /proc/self/fd to see which refer to a
 * device and whether a device can still be locked exclusively. LifecycleTest sends each command
 * through Kov with its own block. Logged records the last OpenCom handle before it clears the log
 * capture, so LastOpened still answers after the lines are gone.
 */
#include "lifecycle_fixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <regex>

namespace tavro::test {
namespace {

// Zeroing the whole field first terminates and pads a short name; a name of N bytes or more is cut
// to N with no terminator.
template <size_t N>
void FillName(char (&field)[N], const std::string& name) {
  std::memset(field, 0, N);
  std::memcpy(field, name.data(), std::min(N, name.size()));
}

std::string FdTarget(const std::string& entry) {
  char target[PATH_MAX];
  // One byte of the buffer is held back, and the string is built from the returned length because
  // readlink writes no terminator; an unreadable entry gives an empty string.
  const ssize_t n = readlink(("/proc/self/fd/" + entry).c_str(), target, sizeof target - 1);
  return n < 0 ? std::string() : std::string(target, static_cast<size_t>(n));
}

std::vector<std::string> FdEntries() {
  std::vector<std::string> entries;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return entries;
  // opendir holds a descriptor of its own, which would otherwise be counted in every call; an
  // unopenable directory gives an empty list.
  const int own = dirfd(dir);
  while (const dirent* entry = readdir(dir)) {
    // Skips "." and "..".
    if (entry->d_name[0] == '.') continue;
    if (std::to_string(own) == entry->d_name) continue;
    entries.emplace_back(entry->d_name);
  }
  closedir(dir);
  return entries;
}

}  // namespace

ColdStartParams ColdParams(const std::string& name, int32_t use_port, int32_t timeout, LineSettings settings) {
  ColdStartParams params{};
  FillName(params.port_name, name);
  params.use_port = use_port;
  params.timeout = timeout;
  params.settings = settings;
  return params;
}

ChangeParams ChangeParamsFor(const std::string& name, int32_t timeout, LineSettings settings) {
  ChangeParams params{};
  FillName(params.port_name, name);
  params.timeout = timeout;
  params.settings = settings;
  return params;
}

bool IsVersionLine(const LogLine& line) {
  static const std::regex form(
      "TAVRO> version compiled on (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) ( [1-9]|[12][0-9]|3[01]) "
      "[0-9]{4} at time ([01][0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9]");
  // The day is space-padded to two characters below 10 and the hour runs 00 to 23; the line must
  // also be logged at detail level.
  return line.level == KOV_LOG_DETAIL && std::regex_match(line.text, form);
}

int OpenDescriptors() { return static_cast<int>(FdEntries().size()); }

int DescriptorsOn(const std::string& path) {
  const auto entries = FdEntries();
  return static_cast<int>(
      std::count_if(entries.begin(), entries.end(), [&](const std::string& e) { return FdTarget(e) == path; }));
}

// F_GETFD fails with -1 for a number with no open descriptor.
bool DescriptorOpen(unsigned number) { return fcntl(static_cast<int>(number), F_GETFD) != -1; }

bool DescriptorRefersTo(unsigned number, const std::string& path) {
  return DescriptorOpen(number) && FdTarget(std::to_string(number)) == path;
}

bool DeviceFree(const std::string& path) {
  // A new open is a separate open file description, so flock fails even against a lock this same
  // process holds; O_NONBLOCK keeps the open of a terminal from waiting, and a path that will not
  // open counts as not free.
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
  close(fd);
  return free;
}

Line OpenLine() {
  Line line;
  std::string error;
  line.pty = line::PtyPair::Open(&error);
  EXPECT_TRUE(line.pty.is_open()) << error;
  const std::string& path = line.pty.slave_path();
  // "/dev/pts/3" becomes "pts/3"; a path outside /dev is kept whole.
  line.name = path.rfind("/dev/", 0) == 0 ? path.substr(5) : path;
  return line;
}

int32_t LifecycleTest::ColdStart(const std::string& name, int32_t use_port, int32_t timeout, LineSettings settings) {
  ColdStartParams params = ColdParams(name, use_port, timeout, settings);
  return Kov(KOV_COLD_START, block.get(), &params);
}

int32_t LifecycleTest::Change(const std::string& name, int32_t timeout, LineSettings settings) {
  ChangeParams params = ChangeParamsFor(name, timeout, settings);
  return Kov(KOV_CHANGE_KOV_PARAMS, block.get(), &params);
}

unsigned LifecycleTest::LastOpened() {
  // Each matching line updates the cached number, so the last one wins; with no match, the number
  // from earlier calls stands.
  for (const LogLine& line : log.lines()) {
    unsigned handle = 0;
    if (std::sscanf(line.text.c_str(), "TAVRO> OpenCom() exited OK, file handle %u", &handle) == 1) {
      last_opened_ = handle;
    }
  }
  return last_opened_;
}

Lines LifecycleTest::Logged(bool cold_start) {
  // Runs before the clear so a later LastOpened still knows the handle of an OpenCom in these
  // lines.
  LastOpened();
  Lines lines = log.lines();
  log.clear();
  if (cold_start) {
    // A cold start must log at least the version line, which is checked and dropped so callers
    // compare only what follows it.
    EXPECT_FALSE(lines.empty());
    if (!lines.empty()) {
      EXPECT_TRUE(IsVersionLine(lines.front())) << lines.front().level << " " << lines.front().text;
      lines.erase(lines.begin());
    }
  }
  return lines;
}

}  // namespace tavro::test
