// Child processes for the broker harness: short commands run to their end
// (openssl, mosquitto_passwd) and the broker itself, which dies with the test.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tavro::testing {

struct CommandResult {
  int exit_code = -1;  // 128 + signal when a signal ended it
  std::string output;  // stdout and stderr together
};

// Runs argv[0] (a path, or a name looked up on PATH) with its arguments to its
// end; throws std::runtime_error only when it cannot be started at all.
CommandResult RunCommand(const std::vector<std::string>& argv);

// Starts argv[0] with stdin from /dev/null and stdout and stderr appended to
// `log_path`. The child is killed when the thread that started it ends, so a
// test that is killed leaves nothing running.
pid_t StartProcess(const std::vector<std::string>& argv, const std::string& log_path);

// The full path of `name` on PATH (or `name` itself when it holds a '/'), ""
// when there is no such executable.
std::string FindExecutable(const std::string& name);

}  // namespace tavro::testing
