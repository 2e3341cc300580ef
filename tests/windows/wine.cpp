/*
 * Runs Windows programs under Wine for the tests. A private Wine prefix in a fresh temporary
 * folder is made lazily by Prefix::Get, and Create maps COM5 onto a symlink whose target MapPort
 * can change. A program is then either run to its end with its output captured (Run) or driven one
 * line at a time over pipes (Dialogue). Spawn forks and execs every process, and WaitFor reaps
 * each one against a deadline. Prefix::Shutdown, called from the global test environment at the
 * end of the run, kills the wineserver and deletes the folder.
 */
#include "wine.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>

// Environment copies the caller's environment from this array.
extern char** environ;

namespace tavro::wine {
namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// argv or environment as the C arrays execve wants, built before fork().
struct CArray {
  // The pointers point into the strings of `items`, so those strings must outlive the array. For
  // {"wine", "a.exe"} it holds three pointers, the last one null, as execve requires.
  explicit CArray(const std::vector<std::string>& items) {
    for (const auto& item : items) pointers.push_back(const_cast<char*>(item.c_str()));
    pointers.push_back(nullptr);
  }
  std::vector<char*> pointers;
};

// Each field is -1 when unused; WaitFor closes both pipe ends and resets the whole struct.
struct Child {
  int pid = -1;
  int input = -1;   // our end of its standard input, or -1
  int output = -1;  // our end of its standard output, or -1
};

// Starts argv[0] with `env` in `cwd`. Standard input is a pipe when
// `with_input`, else /dev/null; standard output is a pipe when `with_output`,
// else /dev/null; standard error goes to `error_log` (appended).
bool Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& cwd,
           bool with_input, bool with_output, const std::string& error_log, Child& child, std::string* error) {
  int in_pipe[2] = {-1, -1};
  int out_pipe[2] = {-1, -1};
  // The pipes are close-on-exec, so after exec the child keeps only the copies that dup2 placed on
  // 0 and 1.
  if ((with_input && ::pipe2(in_pipe, O_CLOEXEC) != 0) || (with_output && ::pipe2(out_pipe, O_CLOEXEC) != 0)) {
    if (error != nullptr) *error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  // /dev/null fills standard input or output when there is no pipe, and standard error when the
  // log cannot be opened.
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  const int log_fd = ::open(error_log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const CArray args(argv);
  const CArray envp(env);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(with_input ? in_pipe[0] : null_fd, 0);
    ::dup2(with_output ? out_pipe[1] : null_fd, 1);
    ::dup2(log_fd >= 0 ? log_fd : null_fd, 2);
    // A failed chdir ends the child with 126 and a failed execve with 127, and WaitFor reports
    // these as ordinary exit codes. execve does no PATH search, so argv[0] must be a path.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execve(args.pointers[0], args.pointers.data(), envp.pointers.data());
    ::_exit(127);
  }
  // The parent closes the child's pipe ends, so the output pipe can report end of file once every
  // writing copy is gone.
  if (null_fd >= 0) ::close(null_fd);
  if (log_fd >= 0) ::close(log_fd);
  if (with_input) ::close(in_pipe[0]);
  if (with_output) ::close(out_pipe[1]);
  if (pid < 0) {
    if (error != nullptr) *error = std::string("fork: ") + std::strerror(errno);
    if (with_input) ::close(in_pipe[1]);
    if (with_output) ::close(out_pipe[0]);
    return false;
  }
  child.pid = pid;
  child.input = with_input ? in_pipe[1] : -1;
  child.output = with_output ? out_pipe[0] : -1;
  // Non-blocking output lets ReadAvailable drain what is there without waiting.
  if (child.output >= 0) ::fcntl(child.output, F_SETFL, O_NONBLOCK);
  return true;
}

// Appends what can be read now; false once the writing side is closed.
bool ReadAvailable(int fd, std::string& text) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // True on EAGAIN (still open, just empty for now); false on end of file (n == 0) or any other
    // read error.
    return n < 0 && errno == EAGAIN;
  }
}

// Waits for the child to end; kills it when it does not end in time. Wine
// leaves its own services running with a copy of the output pipe, so the end
// of the program is its exit, not the end of the pipe.
int WaitFor(Child& child, int timeout_ms, std::string* text) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  int status = 0;
  for (;;) {
    if (child.output >= 0 && text != nullptr) {
      pollfd entry{child.output, POLLIN, 0};
      ::poll(&entry, 1, 20);
      ReadAvailable(child.output, *text);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const pid_t done = ::waitpid(child.pid, &status, WNOHANG);
    if (done == child.pid) break;
    // A child still running past the deadline is killed and reaped, and the status is set to -1 so
    // that the caller gets -1.
    if (Clock::now() > deadline) {
      ::kill(child.pid, SIGKILL);
      ::waitpid(child.pid, &status, 0);
      status = -1;
      break;
    }
  }
  // The child has exited, but output it wrote just before exiting may still be in the pipe.
  if (child.output >= 0 && text != nullptr) ReadAvailable(child.output, *text);
  if (child.output >= 0) ::close(child.output);
  if (child.input >= 0) ::close(child.input);
  child = Child{};
  if (status == -1) return -1;
  // A signal becomes 128 plus its number; a child killed by SIGKILL (9) ends with 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// There is one prefix per process; Shutdown resets this pointer.
std::unique_ptr<Prefix>& Instance() {
  static std::unique_ptr<Prefix> prefix;
  return prefix;
}

// The reason the first Create failed; while it is non-empty, Get never tries again.
std::string& Failure() {
  static std::string failure;
  return failure;
}

}  // namespace

const WineRun& ThisRun() {
  // This is evaluated once per process. TAVRO_WINE_RUN=i686 selects the 32-bit loader and
  // directories; any other value, or none, selects x86_64, and the last field records whether a
  // value was set.
  static const WineRun run = [] {
    const char* chosen = std::getenv("TAVRO_WINE_RUN");
    const bool requested = chosen != nullptr && *chosen != '\0';
    if (requested && std::string(chosen) == "i686") {
      return WineRun{"i686", TAVRO_WINE32, TAVRO_WIN32_DIR, TAVRO_WIN32_DLL_DIR, true, true};
    }
    return WineRun{"x86_64", TAVRO_WINE64, TAVRO_WIN64_DIR, TAVRO_WIN64_DLL_DIR, false, requested};
  }();
  return run;
}

Prefix* Prefix::Get(std::string* why_not) {
  auto& prefix = Instance();
  // Creation is attempted only while there is neither a prefix nor a stored failure.
  if (prefix == nullptr && Failure().empty()) {
    auto made = std::make_unique<Prefix>();
    std::string error;
    if (made->Create(&error)) {
      prefix = std::move(made);
    } else {
      Failure() = error;
    }
  }
  if (prefix == nullptr && why_not != nullptr) *why_not = Failure();
  return prefix.get();
}

void Prefix::Shutdown() {
  auto& prefix = Instance();
  if (prefix == nullptr) return;
  // Stops the wineserver and the Wine processes of this prefix before the folder is deleted.
  prefix->RunTool({prefix->wineserver_, "-k"}, 30, nullptr);
  std::error_code ignored;
  std::filesystem::remove_all(prefix->dir_, ignored);
  prefix.reset();
}

std::vector<std::string> Prefix::Environment() const {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string item = *entry;
    const std::string name = item.substr(0, item.find('='));
    // These are dropped from the inherited environment so that the values appended below are the
    // only Wine settings, and no display is passed on.
    if (name == "WINEPREFIX" || name == "WINEARCH" || name == "WINEDEBUG" || name == "WINEDLLOVERRIDES" ||
        name == "DISPLAY" || name == "WAYLAND_DISPLAY" || name == "WINESERVER") {
      continue;
    }
    env.push_back(item);
  }
  env.push_back("WINEPREFIX=" + prefix_);
  if (ThisRun().win32_prefix) env.push_back("WINEARCH=win32");
  // Turns off all of Wine's debug channels.
  env.push_back("WINEDEBUG=-all");
  // No Mono or Gecko installer prompts in a fresh prefix.
  env.push_back("WINEDLLOVERRIDES=mscoree,mshtml=");
  env.push_back("WINESERVER=" + wineserver_);
  return env;
}

std::vector<std::string> Prefix::Command(const std::string& program, const std::vector<std::string>& args) const {
  std::vector<std::string> argv{wine_, program};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

bool Prefix::RunTool(const std::vector<std::string>& argv, int timeout_s, std::string* error) const {
  Child child;
  // Tool output is discarded, and standard error is appended to wine-stderr.log in the prefix's
  // folder.
  if (!Spawn(argv, Environment(), "", false, false, dir_ + "/wine-stderr.log", child, error)) return false;
  const int code = WaitFor(child, timeout_s * 1000, nullptr);
  if (code != 0 && error != nullptr) {
    *error = argv[0] + " " + (argv.size() > 1 ? argv[1] : "") + " ended with " + std::to_string(code) + " (see " +
             dir_ + "/wine-stderr.log)";
  }
  return code == 0;
}

bool Prefix::Create(std::string* error) {
  wine_ = ThisRun().loader;
  wineserver_ = TAVRO_WINESERVER;
  // Both programs must exist and be executable before any folder is made.
  if (wine_.empty() || wineserver_.empty() || ::access(wine_.c_str(), X_OK) != 0 ||
      ::access(wineserver_.c_str(), X_OK) != 0) {
    *error = ThisRun().name == "i686" ? "Wine's 32-bit loader is not installed (Debian package wine32:i386)"
                                      : "wine64 and wineserver are not installed (Debian package wine64)";
    return false;
  }
  // A program that ends early must not take the test with it.
  ::signal(SIGPIPE, SIG_IGN);
  // mkdtemp replaces the XXXXXX in place, so the array must be writable.
  char folder[] = "/tmp/tavro-wine-XXXXXX";
  if (::mkdtemp(folder) == nullptr) {
    *error = std::string("mkdtemp: ") + std::strerror(errno);
    return false;
  }
  dir_ = folder;
  prefix_ = dir_ + "/prefix";
  port_link_ = dir_ + "/com5";
  // Returns false, so `return cleanup();` deletes the folder and reports failure in one step.
  const auto cleanup = [this] {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
    return false;
  };
  if (!RunTool({wine_, "wineboot", "-i"}, 300, error)) return cleanup();
  // The registry maps the port to port_link_, once. Later tests change only the symlink's target
  // through MapPort, never the registry.
  if (!RunTool(
          {wine_, "reg", "add", "HKLM\\Software\\Wine\\Ports", "/v", kPortName, "/t", "REG_SZ", "/d", port_link_, "/f"},
          60, error)) {
    return cleanup();
  }
  // Wine reads the port mapping when its device manager starts: restart the
  // server, now persistent so that every later program starts quickly, and
  // let a first program start Wine's services with nothing attached.
  RunTool({wineserver_, "-k"}, 60, nullptr);
  // Waits for the killed server to exit before a persistent one (-p) is started.
  RunTool({wineserver_, "-w"}, 60, nullptr);
  if (!RunTool({wineserver_, "-p"}, 60, error)) return cleanup();
  if (!RunTool({wine_, "cmd", "/c", "exit"}, 120, error)) {
    RunTool({wineserver_, "-k"}, 60, nullptr);
    return cleanup();
  }
  return true;
}

bool Prefix::MapPort(const std::string& device, std::string* error) {
  // The new link is made under a temporary name and then renamed over the old one, so port_link_
  // is replaced in one step rather than deleted and recreated.
  const std::string temporary = port_link_ + ".new";
  ::unlink(temporary.c_str());
  if (::symlink(device.c_str(), temporary.c_str()) != 0 || ::rename(temporary.c_str(), port_link_.c_str()) != 0) {
    if (error != nullptr) *error = "cannot link " + port_link_ + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

Output Prefix::Run(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
                   int timeout_s) const {
  Output output;
  Child child;
  const auto start = Clock::now();
  std::string error;
  const std::string errors_path = dir_ + "/run-stderr.log";
  ::unlink(errors_path.c_str());
  if (!Spawn(Command(program, args), Environment(), cwd, false, true, errors_path, child, &error)) {
    output.text = error;
    return output;
  }
  output.exit_code = WaitFor(child, timeout_s * 1000, &output.text);
  output.seconds = SecondsSince(start);
  std::ifstream errors(errors_path, std::ios::binary);
  output.errors.assign(std::istreambuf_iterator<char>(errors), std::istreambuf_iterator<char>());
  // Standard output and error in text mode end their lines with CR LF.
  for (std::string* text : {&output.text, &output.errors}) {
    // Only the CR is erased, and the search resumes at the same index: "a\r\nb\r\n" becomes
    // "a\nb\n".
    for (size_t at = text->find("\r\n"); at != std::string::npos; at = text->find("\r\n", at)) text->erase(at, 1);
  }
  return output;
}

Dialogue::~Dialogue() {
  // A dialogue still running is finished here, with 5 s for the program to exit.
  if (pid_ > 0) Finish(5000);
}

bool Dialogue::Start(const Prefix& prefix, const std::string& program, std::string* error) {
  Child child;
  if (!Spawn(prefix.Command(program, {}), prefix.Environment(), "", true, true, prefix.dir() + "/wine-stderr.log",
             child, error)) {
    return false;
  }
  pid_ = child.pid;
  to_child_ = child.input;
  from_child_ = child.output;
  return true;
}

std::optional<std::string> Dialogue::Ask(const std::string& line, int timeout_ms) {
  const std::string text = line + "\n";
  // A short or failed write yields no answer at all.
  if (::write(to_child_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return std::nullopt;
  return NextLine(timeout_ms);
}

std::optional<std::string> Dialogue::NextLine(int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const size_t end = pending_.find('\n');
    if (end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      // Lines the program ends with CR LF are returned without the CR.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd entry{from_child_, POLLIN, 0};
    // A poll that times out or is interrupted just loops, and the remaining time is recomputed.
    if (::poll(&entry, 1, static_cast<int>(left)) <= 0) continue;
    // At end of file, any complete lines still buffered are returned on later passes; only a
    // buffer without a newline gives nullopt.
    if (!ReadAvailable(from_child_, pending_) && pending_.find('\n') == std::string::npos) return std::nullopt;
  }
}

int Dialogue::Finish(int timeout_ms) {
  if (pid_ <= 0) return -1;
  // Closing the program's standard input tells it there are no more requests. WaitFor then appends
  // its last output to pending_ and closes the remaining pipe.
  Child child{pid_, to_child_, from_child_};
  if (child.input >= 0) {
    ::close(child.input);
    child.input = -1;
  }
  // The members are cleared before waiting, so a second Finish or the destructor returns -1 at
  // once.
  pid_ = -1;
  to_child_ = from_child_ = -1;
  return WaitFor(child, timeout_ms, &pending_);
}

}  // namespace tavro::wine

namespace {

// The prefix goes when the run ends.
class WineRun : public testing::Environment {
 public:
  void TearDown() override { tavro::wine::Prefix::Shutdown(); }
};

// Registered during static initialisation, so the prefix's TearDown runs after every test; gtest
// takes ownership of the object.
[[maybe_unused]] const testing::Environment* const kWineRun = testing::AddGlobalTestEnvironment(new WineRun);

}  // namespace
