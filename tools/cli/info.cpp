// tavro info: the driver's description, banner and default line settings.
#include "cli/driver.h"
#include "cli/exit_codes.h"
#include "cli/output.h"
#include "cli/session.h"
#include "cli/subcommands.h"

namespace tavro::cli {
namespace {

int Info(const Settings& settings) {
  ConfigureDriverLog(settings);
  Driver driver = Driver::Load(settings.module_path, settings.number);
  PrintInfo(settings, driver.Info(), driver.path(), stdout);
  return kExitOk;
}

}  // namespace

void SetUpInfo(CLI::App& app, const Settings& settings, Command& command) {
  auto* info = app.add_subcommand("info", "show the driver's description, banner and default line settings");
  info->callback([&settings, &command] { command = [&settings] { return Info(settings); }; });
}

}  // namespace tavro::cli
