// A test body run in a child process, for what a second program must see (an
// exclusive open, a process without a capability).
#pragma once

#include <sys/wait.h>
#include <unistd.h>

namespace tavro::test {

// Runs `body` in a child process and returns its exit status (-1 when it did
// not exit normally).
template <typename Body>
int InChild(Body body) {
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace tavro::test
