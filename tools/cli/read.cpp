// tavro read: each operand read once.
#include <memory>
#include <string>
#include <vector>

#include "cli/session.h"
#include "cli/subcommands.h"

namespace tavro::cli {

void SetUpRead(CLI::App& app, const Settings& settings, Command& command) {
  auto operands = std::make_shared<std::vector<std::string>>();
  auto* read = app.add_subcommand("read", "read operands once, e.g. tavro --sim read MW12 M3.4 MB0.0:16");
  read->add_option("operand", *operands, "operands to read")->required()->type_name("OPERAND");
  read->callback([&settings, &command, operands] {
    command = [&settings, operands] {
      ConfigureDriverLog(settings);
      Request request;
      request.operands = *operands;
      return RunRequest(settings, request, OnePass);
    };
  });
}

}  // namespace tavro::cli
