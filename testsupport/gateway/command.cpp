/*
 * Finds programs on PATH and starts them in two ways: RunCommand runs one to completion through
 * test::RunTool and returns its exit code with its output, while StartProcess forks a long-running
 * child whose output is appended to a log file and returns its pid for the caller to kill and
 * reap. Both look the program up with FindExecutable first and throw std::runtime_error when it is
 * not found. A started child is killed when the thread that started it ends.
 */
#include "testsupport/gateway/command.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "testsupport/tool_run.h"

namespace tavro::testing {
namespace {

// Only async-signal-safe calls between fork and exec: the test process has
// threads (libmosquitto's network loops) that may hold locks.
[[noreturn]] void ExecChild(const std::string& program, char* const* argv, int out_fd, pid_t parent) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // PR_SET_PDEATHSIG does not act on a parent already gone, so this check covers that case.
  if (getppid() != parent) _exit(127);  // the parent ended before the line above
  const int null_in = open("/dev/null", O_RDONLY);
  if (null_in >= 0) dup2(null_in, STDIN_FILENO);
  dup2(out_fd, STDOUT_FILENO);
  dup2(out_fd, STDERR_FILENO);
  // Descriptors the test holds (pseudo-terminals, sockets) stay the test's.
  for (int fd = 3; fd < 1024; ++fd) close(fd);
  // The signal mask and an ignored SIGPIPE would pass through execv; both are reset to the
  // defaults.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  signal(SIGPIPE, SIG_DFL);
  execv(program.c_str(), argv);
  _exit(127);
}

// The pointers point into `owned`, which must outlive the returned vector.
std::vector<char*> ArgvOf(std::vector<std::string>& owned) {
  std::vector<char*> argv;
  for (auto& arg : owned) argv.push_back(arg.data());
  argv.push_back(nullptr);
  return argv;
}

}  // namespace

std::string FindExecutable(const std::string& name) {
  // A name with a slash is checked as given, not searched on PATH.
  if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0 ? name : "";
  const char* path = std::getenv("PATH");
  // Without PATH a fixed list is searched; empty entries are skipped rather than taken as the
  // current folder.
  std::stringstream folders(path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin");
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    if (folder.empty()) continue;
    const std::string candidate = folder + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

CommandResult RunCommand(const std::vector<std::string>& argv) {
  const std::string program = FindExecutable(argv.at(0));
  if (program.empty()) throw std::runtime_error(argv[0] + " not found on PATH");
  const test::ToolRun run = test::RunTool(program, {argv.begin() + 1, argv.end()});
  // Standard output comes first, then standard error, not interleaved.
  return {run.exit_code, run.out + run.err};
}

pid_t StartProcess(const std::vector<std::string>& argv, const std::string& log_path) {
  std::vector<std::string> owned = argv;
  const std::string program = FindExecutable(owned.at(0));
  if (program.empty()) throw std::runtime_error(owned[0] + " not found on PATH");
  auto args = ArgvOf(owned);
  // Close-on-exec keeps the log out of other children; the dup2 copies onto 1 and 2 in ExecChild
  // lose it and survive execv.
  const int log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log_fd < 0) throw std::runtime_error("cannot open " + log_path + ": " + std::strerror(errno));
  // Taken before fork so the child can tell whether its parent has already ended.
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    close(log_fd);
    throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  }
  if (pid == 0) ExecChild(program, args.data(), log_fd, parent);
  close(log_fd);
  return pid;
}

}  // namespace tavro::testing
