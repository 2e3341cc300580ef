// tavro write: each operand written once, all checked before the first is sent.
#include <memory>
#include <string>
#include <vector>

#include "cli/session.h"
#include "cli/subcommands.h"

namespace tavro::cli {

void SetUpWrite(CLI::App& app, const Settings& settings, Command& command) {
  auto assignments = std::make_shared<std::vector<std::string>>();
  auto* write = app.add_subcommand(
      "write", "write operands, all checked before the first is sent, e.g. tavro --sim write MW12=4660 M3.4=1");
  write->add_option("assignment", *assignments, "OPERAND=VALUE to write")->required()->type_name("OPERAND=VALUE");
  write->callback([&settings, &command, assignments] {
    command = [&settings, assignments] {
      ConfigureDriverLog(settings);
      Request request;
      request.verb = Verb::kWrite;
      request.operands = *assignments;
      return RunRequest(settings, request, OnePass);
    };
  });
}

}  // namespace tavro::cli
