// The exit codes of the tool, and the one way a command gives up: a Failure
// carrying its code and a one-line message.
#pragma once

#include <string>

namespace tavro::cli {

enum ExitCode : int {
  kExitOk = 0,
  kExitCannotRun = 1,     // the module, the simulator or a working folder could not be set up
  kExitUsage = 2,         // the command line, an operand or a value is wrong
  kExitRefused = 3,       // the driver refused an operand
  kExitLineFailure = 4,   // the port cannot be opened, or the PLC did not answer properly
  kExitInterrupted = 130  // SIGINT or SIGTERM outside poll mode, or a second one at any time
};

struct Failure {
  int exit_code;
  std::string message;
  bool in_document = false;  // already the last element of the JSON document on stdout
};

inline Failure UsageFailure(std::string message) { return {kExitUsage, std::move(message)}; }

}  // namespace tavro::cli
