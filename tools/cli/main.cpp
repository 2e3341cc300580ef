// tavro: the command-line host of the driver module.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstring>

#include "cli/command_line.h"
#include "cli/exit_codes.h"
#include "cli/output.h"
#include "cli/run.h"
#include "line/telegram.h"

namespace {

// Asked for JSON, though the command line may not have been read to its end.
bool JsonWanted(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--json") == 0) return true;
  }
  return false;
}

int Fail(int argc, char** argv, const tavro::cli::Failure& failure) {
  std::fprintf(stderr, "tavro: %s\n", failure.message.c_str());
  if (!failure.in_document && JsonWanted(argc, argv)) tavro::cli::PrintFailureDocument(failure, stdout);
  return failure.exit_code;
}

}  // namespace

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
  } catch (const CLI::CallForVersion& version) {
    std::printf("%s\n", version.what());
    return kExitOk;
  } catch (const CLI::ParseError& error) {
    const auto extras = app.remaining();
    for (int i = 1; i + 1 < argc; ++i) {
      if (std::strcmp(argv[i], "--sim") == 0 && tavro::line::PlcModelNamed(argv[i + 1])) {
        return Fail(
            argc, argv,
            UsageFailure(std::string("--sim takes its model after '=': --sim=") + argv[i + 1] + " (see tavro --help)"));
      }
    }
    if (app.get_subcommands().empty() && !extras.empty()) {
      return Fail(argc, argv,
                  UsageFailure("unknown command '" + extras.front() +
                               "': info, detect, read, write, poll or plan (see tavro --help)"));
    }
    return Fail(argc, argv, UsageFailure(std::string(error.what()) + " (see tavro --help)"));
  }
  try {
    FinishSettings(app, raw, settings);
    return Run(settings);
  } catch (const Failure& failure) {
    return Fail(argc, argv, failure);
  }
}
