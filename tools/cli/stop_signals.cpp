#include "cli/stop_signals.h"

#include <dirent.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "cli/exit_codes.h"

namespace tavro::cli {
namespace {

// The driver marks its port exclusive; a process that ends without closing
// it properly would leave a pseudo-terminal that others keep open refusing
// the next user.
void ReleaseTerminals() {
  DIR* folder = opendir("/proc/self/fd");
  if (folder == nullptr) return;
  while (const dirent* entry = readdir(folder)) {
    const int fd = std::atoi(entry->d_name);
    if (fd > STDERR_FILENO && isatty(fd) == 1) ioctl(fd, TIOCNXCL);
  }
  closedir(folder);
}

}  // namespace

StopSignals::StopSignals() {
  sigemptyset(&set_);
  sigaddset(&set_, SIGINT);
  sigaddset(&set_, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set_, &earlier_);
  thread_ = std::thread([this] { Watch(); });
}

StopSignals::~StopSignals() {
  quit_ = true;
  thread_.join();
  pthread_sigmask(SIG_SETMASK, &earlier_, nullptr);
}

void StopSignals::OnFirst(std::function<void()> acknowledge) {
  std::lock_guard lock(mutex_);
  acknowledge_ = std::move(acknowledge);
}

void StopSignals::OnSecond(std::function<void()> abort) {
  std::lock_guard lock(mutex_);
  abort_ = std::move(abort);
}

bool StopSignals::Wait(std::chrono::milliseconds ms) {
  std::unique_lock lock(mutex_);
  woken_.wait_for(lock, ms, [this] { return stopped_.load(); });
  return stopped_.load();
}

void StopSignals::Watch() {
  // Short waits, so that the destructor is never held up for long.
  const timespec wait{0, 100 * 1000 * 1000};
  while (!quit_) {
    if (sigtimedwait(&set_, nullptr, &wait) <= 0) continue;
    if (!stopped_.exchange(true)) {
      std::function<void()> acknowledge;
      {
        std::lock_guard lock(mutex_);
        woken_.notify_all();
        acknowledge = acknowledge_;
      }
      if (acknowledge) acknowledge();
      continue;
    }
    std::function<void()> abort;
    {
      std::lock_guard lock(mutex_);
      abort = abort_;
    }
    if (abort) abort();
    std::fflush(stdout);
    std::fputs("tavro: interrupted again: stopped at once\n", stderr);
    ReleaseTerminals();
    _exit(kExitInterrupted);
  }
}

}  // namespace tavro::cli
