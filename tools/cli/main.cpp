// tavro: the command-line host of the driver module.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstring>

#include "cli/command_line.h"
#include "cli/exit_codes.h"
#include "cli/output.h"
#include "cli/subcommands.h"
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

// "info, detect, read, write, poll or plan": the subcommands in the order of --help.
std::string SubcommandNames(const CLI::App& app) {
  const auto subcommands = app.get_subcommands([](const CLI::App*) { return true; });
  std::string names;
  for (size_t i = 0; i < subcommands.size(); ++i) {
    if (i > 0) names += i + 1 == subcommands.size() ? " or " : ", ";
    names += subcommands[i]->get_name();
  }
  return names;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tavro::cli;
  Settings settings;
  RawOptions raw;
  CLI::App app;
  app.name("tavro");
  DescribeCommandLine(app, settings, raw);
  Command command;
  SetUpInfo(app, settings, command);
  SetUpDetect(app, settings, command);
  SetUpRead(app, settings, command);
  SetUpWrite(app, settings, command);
  SetUpPoll(app, settings, command);
  SetUpPlan(app, settings, command);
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
      if (std::strcmp(argv[i], "--sim") == 0 && tavro::host::ModelNamed(argv[i + 1])) {
        return Fail(
            argc, argv,
            UsageFailure(std::string("--sim takes its model after '=': --sim=") + argv[i + 1] + " (see tavro --help)"));
      }
    }
    if (app.get_subcommands().empty() && !extras.empty()) {
      return Fail(
          argc, argv,
          UsageFailure("unknown command '" + extras.front() + "': " + SubcommandNames(app) + " (see tavro --help)"));
    }
    return Fail(argc, argv, UsageFailure(std::string(error.what()) + " (see tavro --help)"));
  }
  try {
    FinishSettings(app, raw, settings);
    return command();
  } catch (const Failure& failure) {
    return Fail(argc, argv, failure);
  }
}
