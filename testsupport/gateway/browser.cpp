/*
 * Starts headless Chromium as a child that speaks the DevTools protocol over two pipes, then
 * attaches to one tab whose session id every later tab command carries. Each command goes through
 * Call, which writes one NUL-terminated JSON message with a fresh id and reads messages through
 * ReadMessage until the answer with that id comes. ReadMessage keeps the bytes it has read in
 * received_, so a read that brings several messages keeps the rest for the next call. Errors are
 * kept in error_ rather than thrown, and the public methods return false or null until the
 * constructor has a session.
 */
#include "testsupport/gateway/browser.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <vector>

#include "testsupport/gateway/command.h"

namespace tavro::testing {
namespace {

// How long Call waits for one answer, which also bounds a navigation or an awaited promise.
constexpr auto kAnswerLimit = std::chrono::seconds(60);

// Standard base64: each known letter adds six bits, and a byte is emitted once eight are pending;
// '=' and any other characters are skipped. Example: "TWE=" gives T=19, W=22, E=4, which emit 77
// and 97, the text "Ma".
std::string DecodeBase64(const std::string& text) {
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    int value;
    if (c >= 'A' && c <= 'Z') {
      value = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      value = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      value = c - '0' + 52;
    } else if (c == '+') {
      value = 62;
    } else if (c == '/') {
      value = 63;
    } else {
      continue;
    }
    // Bits shifted out of the 32-bit value have already been emitted, so only the lowest count+6
    // bits matter.
    bits = (bits << 6) | static_cast<uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xff);
    }
  }
  return out;
}

}  // namespace

std::string Browser::Missing() {
  return FindExecutable("chromium").empty() ? "chromium is not installed (Debian: chromium)" : "";
}

Browser::Browser(const std::string& profile_dir) {
  const std::string program = FindExecutable("chromium");
  if (program.empty()) {
    error_ = Missing();
    return;
  }
  // commands carries protocol messages to the browser, answers carries them back; O_CLOEXEC keeps
  // these ends out of other children.
  int commands[2];
  int answers[2];
  if (pipe2(commands, O_CLOEXEC) != 0 || pipe2(answers, O_CLOEXEC) != 0) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    return;
  }
  const std::vector<std::string> args = {program,
                                         "--headless",
                                         "--no-sandbox",
                                         "--disable-gpu",
                                         "--no-first-run",
                                         "--disable-extensions",
                                         "--remote-debugging-pipe",
                                         "--user-data-dir=" + profile_dir,
                                         "about:blank"};
  const std::string log = profile_dir + "/chromium.log";
  pid_ = fork();
  if (pid_ == 0) {
    // The protocol is read on fd 3 and written on fd 4; the pipes' own fds
    // may be 3 or 4, hence the detour through fds above them.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // F_DUPFD returns the lowest free fd of at least 10, so the dup2 calls onto 3 and 4 cannot
    // overwrite a pipe end that has not been copied yet; the dup2 copies lose close-on-exec and
    // survive execv.
    const int in = fcntl(commands[0], F_DUPFD, 10);
    const int out = fcntl(answers[1], F_DUPFD, 10);
    dup2(in, 3);
    dup2(out, 4);
    // Chromium's own output is appended to chromium.log in the profile folder.
    const int sink = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    const int nothing = open("/dev/null", O_RDONLY);
    dup2(nothing, 0);
    dup2(sink, 1);
    dup2(sink, 2);
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    // If execv fails, the child exits; the parent then sees its reads end and reports "the browser
    // ended".
    _exit(127);
  }
  // Closing the child's ends here lets a read on from_browser_ return 0 once the browser is gone.
  close(commands[0]);
  close(answers[1]);
  // Kept even when fork failed, so the destructor closes them.
  to_browser_ = commands[1];
  from_browser_ = answers[0];
  if (pid_ < 0) {
    error_ = std::string("fork: ") + std::strerror(errno);
    return;
  }
  // Creates a tab and attaches to it with flatten, so tab commands share this pipe by sessionId;
  // on failure Call has set error_ and session_ stays empty, so started() is false.
  const nlohmann::json target = Call("Target.createTarget", {{"url", "about:blank"}}, false);
  if (target.is_null()) return;
  const nlohmann::json attached =
      Call("Target.attachToTarget", {{"targetId", target.value("targetId", "")}, {"flatten", true}}, false);
  if (attached.is_null()) return;
  session_ = attached.value("sessionId", "");
  if (session_.empty()) error_ = "no session: " + attached.dump();
}

Browser::~Browser() {
  if (to_browser_ >= 0) close(to_browser_);
  if (from_browser_ >= 0) close(from_browser_);
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

// The metrics are set before navigating, so the page is laid out at that size; widths under 600
// are marked as mobile.
bool Browser::Open(const std::string& url, int width, int height) {
  if (!started()) return false;
  if (Call("Emulation.setDeviceMetricsOverride",
           {{"width", width}, {"height", height}, {"deviceScaleFactor", 1}, {"mobile", width < 600}}, true)
          .is_null()) {
    return false;
  }
  const nlohmann::json navigated = Call("Page.navigate", {{"url", url}}, true);
  if (navigated.is_null()) return false;
  // The answer carries errorText when the navigation failed.
  if (navigated.contains("errorText")) {
    error_ = "cannot open " + url + ": " + navigated["errorText"].dump();
    return false;
  }
  return true;
}

// returnByValue gives the value as JSON rather than a handle; a result with no value field also
// returns null, with error() left unchanged.
nlohmann::json Browser::Evaluate(const std::string& expression) {
  if (!started()) return nullptr;
  const nlohmann::json result =
      Call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}}, true);
  if (result.is_null()) return nullptr;
  if (result.contains("exceptionDetails")) {
    error_ = "the script threw: " + result["exceptionDetails"].dump();
    return nullptr;
  }
  return result["result"].value("value", nlohmann::json(nullptr));
}

bool Browser::Screenshot(const std::string& png_path) {
  if (!started()) return false;
  // The answer's data field is the PNG in base64.
  const nlohmann::json shot = Call("Page.captureScreenshot", {{"format", "png"}}, true);
  if (shot.is_null() || !shot.contains("data")) return false;
  std::ofstream(png_path, std::ios::binary) << DecodeBase64(shot["data"].get<std::string>());
  return true;
}

nlohmann::json Browser::Call(const std::string& method, const nlohmann::json& params, bool in_tab) {
  // The id ties the answer to this command; ids start at 1 and grow per Browser.
  const int id = next_id_++;
  nlohmann::json command = {{"id", id}, {"method", method}, {"params", params}};
  if (in_tab) command["sessionId"] = session_;
  // The pipe protocol ends each message with a NUL byte.
  const std::string text = command.dump() + std::string(1, '\0');
  // Loops over partial writes and retries after EINTR.
  for (size_t sent = 0; sent < text.size();) {
    const ssize_t n = write(to_browser_, text.data() + sent, text.size() - sent);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error_ = method + ": the browser took no command: " + std::strerror(errno);
      return nullptr;
    }
    sent += static_cast<size_t>(n);
  }
  const auto deadline = std::chrono::steady_clock::now() + kAnswerLimit;
  nlohmann::json message;
  while (ReadMessage(message, deadline)) {
    // Messages without this id are dropped and not kept for later calls.
    if (!message.contains("id") || message["id"] != id) continue;  // events and others' answers
    if (message.contains("error")) {
      error_ = method + ": " + message["error"].dump();
      return nullptr;
    }
    // A missing result gives an empty object, never null, so success stays distinct from failure.
    return message.value("result", nlohmann::json::object());
  }
  // ReadMessage has already set error_; this adds the method's name.
  error_ = method + ": " + error_;
  return nullptr;
}

bool Browser::ReadMessage(nlohmann::json& message, std::chrono::steady_clock::time_point deadline) {
  while (true) {
    const size_t end = received_.find('\0');
    if (end != std::string::npos) {
      // With exceptions off, bad JSON parses to a discarded value with no id, which Call skips.
      message = nlohmann::json::parse(received_.substr(0, end), nullptr, false);
      received_.erase(0, end + 1);
      return true;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      error_ = "no answer from the browser";
      return false;
    }
    pollfd ready = {from_browser_, POLLIN, 0};
    // A time-out or interrupted poll loops back, where the deadline is checked again.
    if (poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[65536];
    const ssize_t n = read(from_browser_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error_ = "the browser ended";
      return false;
    }
    received_.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace tavro::testing
