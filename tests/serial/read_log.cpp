#include "read_log.h"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace tavro::test {
namespace {

std::atomic<int> g_watched{-1};
std::mutex g_mutex;
std::vector<ssize_t> g_results;

using ReadFunction = ssize_t (*)(int, void*, size_t);

ReadFunction NextRead() {
  static const auto next = reinterpret_cast<ReadFunction>(dlsym(RTLD_NEXT, "read"));
  return next;
}

}  // namespace

ReadLog::ReadLog(int fd) {
  std::lock_guard lock(g_mutex);
  g_results.clear();
  g_watched = fd;
}

ReadLog::~ReadLog() { g_watched = -1; }

std::vector<ssize_t> ReadLog::results() const {
  std::lock_guard lock(g_mutex);
  return g_results;
}

}  // namespace tavro::test

extern "C" ssize_t read(int fd, void* buffer, size_t size) {
  using namespace tavro::test;
  const ssize_t result = NextRead()(fd, buffer, size);
  if (fd >= 0 && fd == g_watched.load()) {
    const int saved_errno = errno;
    {
      std::lock_guard lock(g_mutex);
      g_results.push_back(result);
    }
    errno = saved_errno;
  }
  return result;
}
