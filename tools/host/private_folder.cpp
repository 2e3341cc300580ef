#include "host/private_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

namespace tavro::host {
namespace {

std::mutex g_numbers_mutex;
std::set<int32_t> g_numbers_in_use;

// The folder is made on first use and removed when the process ends.
class PrivateFolder {
 public:
  ~PrivateFolder() {
    if (!path_.empty()) rmdir(path_.c_str());
  }

  // Under the folder lock.
  bool Ensure(std::string* error) {
    struct stat info {};
    if (!path_.empty() && stat(path_.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return true;
    const char* root = std::getenv("TMPDIR");
    std::string pattern = std::string(root != nullptr && *root != '\0' ? root : "/tmp") + "/tavro-host.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      *error = "cannot create the library's private folder " + pattern + ": " + std::strerror(errno) +
               " (check TMPDIR and its permissions)";
      return false;
    }
    path_ = pattern;
    return true;
  }

  const std::string& path() const { return path_; }
  std::mutex& lock() { return mutex_; }

 private:
  std::mutex mutex_;
  std::string path_;
};

PrivateFolder& Folder() {
  static PrivateFolder folder;
  return folder;
}

bool WriteFile(const std::string& path, const std::string& text, std::string* error) {
  std::FILE* out = std::fopen(path.c_str(), "w");
  if (out == nullptr) {
    *error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  const bool written = std::fputs(text.c_str(), out) >= 0;
  if (std::fclose(out) != 0 || !written) {
    *error = "cannot write " + path + ": " + std::strerror(errno);
    std::remove(path.c_str());
    return false;
  }
  return true;
}

}  // namespace

NumberLease::~NumberLease() { Release(); }

NumberLease::NumberLease(NumberLease&& other) noexcept : number_(other.number_) { other.number_ = -1; }

NumberLease& NumberLease::operator=(NumberLease&& other) noexcept {
  if (this != &other) {
    Release();
    number_ = other.number_;
    other.number_ = -1;
  }
  return *this;
}

void NumberLease::Release() {
  if (number_ < 0) return;
  std::lock_guard lock(g_numbers_mutex);
  g_numbers_in_use.erase(number_);
  number_ = -1;
}

NumberLease NumberLease::Take(int32_t wanted, std::string* error) {
  NumberLease lease;
  std::lock_guard lock(g_numbers_mutex);
  if (wanted >= 0) {
    if (g_numbers_in_use.count(wanted) != 0) {
      *error = "instance number " + std::to_string(wanted) + " is in use by another line of this process";
      return lease;
    }
    g_numbers_in_use.insert(wanted);
    lease.number_ = wanted;
    return lease;
  }
  for (int32_t number = 1; number <= kHighestNumber + 1; ++number) {
    const int32_t candidate = number % (kHighestNumber + 1);
    if (g_numbers_in_use.count(candidate) == 0) {
      g_numbers_in_use.insert(candidate);
      lease.number_ = candidate;
      return lease;
    }
  }
  *error = "no free instance number: 100 lines are open in this process";
  return lease;
}

std::string InitFileEntry(int32_t number, Model model) {
  char line[32];
  std::snprintf(line, sizeof line, "#%02d = %d\n", static_cast<int>(number), RowOf(model).init_file_type);
  return line;
}

namespace {

bool ReadFile(const std::string& path, std::string* text, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  if (!in) {
    *error = "cannot read the initialisation file " + path + ": " + std::strerror(errno);
    return false;
  }
  *text = content.str();
  return true;
}

// Runs `cold_start` inside the private folder with `text` as the file `name`.
bool InPrivateFolder(const char* name, const std::string& text, const std::function<void()>& cold_start,
                     std::string* error) {
  PrivateFolder& folder = Folder();
  std::lock_guard lock(folder.lock());
  if (!folder.Ensure(error)) return false;
  const std::string file = folder.path() + "/" + name;
  if (!WriteFile(file, text, error)) return false;

  // O_PATH: the folder we return to need not be readable.
  const int earlier = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (earlier < 0 || chdir(folder.path().c_str()) != 0) {
    *error = "cannot change into the private folder " + folder.path() + ": " + std::strerror(errno);
    if (earlier >= 0) close(earlier);
    std::remove(file.c_str());
    return false;
  }
  cold_start();
  // The folder we came from may be gone; leave the private one all the same.
  const bool back = fchdir(earlier) == 0 || chdir("/") == 0;
  (void)back;
  close(earlier);
  std::remove(file.c_str());
  return true;
}

}  // namespace

bool WithInitFile(int32_t number, Model model, const std::function<void()>& cold_start, std::string* error) {
  char name[32];
  std::snprintf(name, sizeof name, "TAVRO%02d.INT", static_cast<int>(number));
  return InPrivateFolder(name, InitFileEntry(number, model), cold_start, error);
}

bool WithHostInitFile(const HostInitFile& host_file, const std::function<void()>& cold_start, std::string* error) {
  if (host_file.path.empty()) {
    cold_start();
    return true;
  }
  std::string text;
  return ReadFile(host_file.path, &text, error) && InPrivateFolder("TAVRO.INT", text, cold_start, error);
}

}  // namespace tavro::host
