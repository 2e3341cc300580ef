// tavro: the command-line host of the driver module.
#include <CLI/CLI.hpp>
#include <cstdio>

#include "cli/command_line.h"
#include "cli/exit_codes.h"
#include "cli/run.h"

int main(int argc, char** argv) {
  using namespace tavro::cli;
  Settings settings;
  RawOptions raw;
  CLI::App app;
  app.name("tavro");
  DescribeCommandLine(app, settings, raw);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::fputs(app.help().c_str(), stdout);
    return kExitOk;
  } catch (const CLI::CallForAllHelp&) {
    std::fputs(app.help("", CLI::AppFormatMode::All).c_str(), stdout);
    return kExitOk;
  } catch (const CLI::ParseError& error) {
    const auto extras = app.remaining();
    if (app.get_subcommands().empty() && !extras.empty()) {
      std::fprintf(stderr, "tavro: unknown command '%s': info, read, write, poll or plan (see tavro --help)\n",
                   extras.front().c_str());
    } else {
      std::fprintf(stderr, "tavro: %s (see tavro --help)\n", error.what());
    }
    return kExitUsage;
  }
  try {
    FinishSettings(app, raw, settings);
    return Run(settings);
  } catch (const Failure& failure) {
    std::fprintf(stderr, "tavro: %s\n", failure.message.c_str());
    return failure.exit_code;
  }
}
