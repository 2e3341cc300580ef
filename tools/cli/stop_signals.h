// Ctrl-C and SIGTERM. The first is held back while the driver works and
// taken between requests, so that it never cuts an exchange in half; a
// second one ends the process at once, even inside a long time-out, after
// the command has printed what it has.
#pragma once

#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace tavro::cli {

class StopSignals {
 public:
  // Blocks SIGINT and SIGTERM in this thread and in the threads it starts
  // from now on, and waits for them on a thread of its own.
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Runs on the signal's thread when the first signal comes, at once: the
  // user learns that the stop was taken while the request on the line ends.
  void OnFirst(std::function<void()> acknowledge);
  // Runs on the signal's thread when a second signal comes, before the
  // process ends with exit code 130.
  void OnSecond(std::function<void()> abort);

  // Whether a stop signal came.
  bool Pending() const { return stopped_.load(); }
  // The same, for code that looks at it between its own steps (a poll round).
  const std::atomic<bool>& flag() const { return stopped_; }

  // Waits up to `ms`; true when a stop signal came.
  bool Wait(std::chrono::milliseconds ms);

 private:
  void Watch();

  sigset_t set_{};
  sigset_t earlier_{};
  std::atomic<bool> stopped_{false};
  std::atomic<bool> quit_{false};
  std::mutex mutex_;
  std::condition_variable woken_;
  std::function<void()> acknowledge_;
  std::function<void()> abort_;
  std::thread thread_;
};

}  // namespace tavro::cli
