// The subcommands of tavro, one file each. Each SetUp... adds its subcommand
// and the subcommand's own options to the App; when the command line names
// it, its callback sets `command` to carry it out with the settings of the
// common options, finished by then. A new subcommand is one more file (in
// CMakeLists.txt too) and one more SetUp... here and in main.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>

#include "cli/settings.h"

namespace tavro::cli {

// Carries out the subcommand; returns the exit code, throws Failure to give up.
using Command = std::function<int()>;

void SetUpInfo(CLI::App& app, const Settings& settings, Command& command);
void SetUpDetect(CLI::App& app, const Settings& settings, Command& command);
void SetUpRead(CLI::App& app, const Settings& settings, Command& command);
void SetUpWrite(CLI::App& app, const Settings& settings, Command& command);
void SetUpPoll(CLI::App& app, const Settings& settings, Command& command);
void SetUpPlan(CLI::App& app, const Settings& settings, Command& command);

}  // namespace tavro::cli
