// Headless Chromium driven through the DevTools protocol over a pipe
// (--remote-debugging-pipe): one tab, scripts evaluated in it, screenshots.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

namespace tavro::testing {

class Browser {
 public:
  // Starts `chromium` from PATH with its profile in `profile_dir`; see
  // started() and error().
  explicit Browser(const std::string& profile_dir);
  ~Browser();  // kills and reaps it
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  // "" when chromium is on PATH, else why the browser tests are skipped.
  static std::string Missing();

  bool started() const { return pid_ > 0 && !session_.empty(); }
  const std::string& error() const { return error_; }

  // Opens `url` in the tab, with the window `width` x `height` CSS pixels.
  bool Open(const std::string& url, int width, int height);
  // The value of a script's result (a promise is awaited); null with error()
  // set when it threw or the browser did not answer.
  nlohmann::json Evaluate(const std::string& expression);
  // The tab as it is drawn now, as PNG.
  bool Screenshot(const std::string& png_path);

 private:
  // Sends a command (to the tab with `in_tab`) and returns its result; null
  // with error() set on an error or after a generous time-out.
  nlohmann::json Call(const std::string& method, const nlohmann::json& params, bool in_tab);
  bool ReadMessage(nlohmann::json& message, std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
  int to_browser_ = -1;
  int from_browser_ = -1;
  int next_id_ = 1;
  std::string session_;
  std::string received_;
  std::string error_;
};

}  // namespace tavro::testing
