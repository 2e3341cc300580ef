// Runs the real tools as a user does: a child process with its own stdout and
// stderr, its exit code, and a time limit after which it is killed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace tavro::test {

struct ToolRun {
  int exit_code = -1;  // 128 + signal when it was ended by one
  std::string out;
  std::string err;
  double seconds = 0;
};

// Runs `program` with `args` in `folder` (empty: the current one) to its end.
ToolRun RunTool(const std::string& program, const std::vector<std::string>& args,
                std::chrono::seconds limit = std::chrono::seconds(60), const std::string& folder = "");

// A tool left running in the background (tavro-sim, a poll), read line by
// line while it runs.
class BackgroundTool {
 public:
  BackgroundTool(const std::string& program, const std::vector<std::string>& args, const std::string& folder = "");
  ~BackgroundTool();  // kills and reaps it if it still runs
  BackgroundTool(const BackgroundTool&) = delete;
  BackgroundTool& operator=(const BackgroundTool&) = delete;

  // Reads stdout until a line containing `text` arrives; returns that line,
  // or an empty string after `limit` or at the end of the output.
  std::string WaitForLine(const std::string& text, std::chrono::milliseconds limit);

  // Reads stdout until it holds `text` anywhere, a line end or not.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds limit);

  void Signal(int signal_number);
  // Waits for the end and collects the rest of both streams.
  ToolRun Finish(std::chrono::seconds limit = std::chrono::seconds(30));

  const std::string& out() const { return out_; }
  pid_t pid() const { return pid_; }

 private:
  bool Pump(int timeout_ms);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
  size_t scanned_ = 0;
  std::chrono::steady_clock::time_point started_;
};

// A fresh temporary folder, removed with everything in it.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace tavro::test
