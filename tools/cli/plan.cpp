// tavro plan: the reads poll makes of the operands and the points each
// serves; nothing is opened or sent.
#include <memory>
#include <string>
#include <vector>

#include "cli/command_line.h"
#include "cli/driver.h"
#include "cli/exit_codes.h"
#include "cli/serial_settings.h"
#include "cli/session.h"
#include "cli/subcommands.h"

namespace tavro::cli {
namespace {

struct PlanArguments {
  std::vector<std::string> operands;
  std::string turnaround = "5ms";
};

host::PlanOptions PlanOptionsFor(const LineSettings& line_settings, std::chrono::microseconds turnaround,
                                 const std::string& module_path) {
  host::PlanOptions options;
  options.cost = host::CostModel::For(HostSettings(line_settings), turnaround);
  options.module_path = module_path;
  return options;
}

int PrintPlan(const Settings& settings, const PlanArguments& arguments) {
  const std::chrono::microseconds turnaround = TurnaroundFrom(arguments.turnaround);
  if (settings.format != OutputFormat::kText) throw UsageFailure("plan prints text only: drop --json and --csv");
  ConfigureDriverLog(settings);
  std::vector<host::Point> points;
  for (const auto& operand : ParseOperands(settings, arguments.operands, Verb::kRead)) {
    if (operand.block) {
      throw UsageFailure(operand.label + ": plan takes single operands; a block is read as it is given");
    }
    points.push_back(PointOf(operand, settings.is_signed));
  }
  // The models' memory maps differ: a plan for a guessed model is another PLC's.
  if (!settings.model) {
    throw UsageFailure("no PLC model: give -m ps32, ps306 or ps316 (plan makes the reads of that model)");
  }
  Driver driver = Driver::Load(settings.module_path, settings.number);
  const LineSettings line_settings = ChosenLine(settings, driver.Info());
  const host::Model model = *settings.model;
  auto plan = host::MakePlan(points, model, PlanOptionsFor(line_settings, turnaround, driver.path()));
  if (!plan) {
    const host::Error& error = plan.error();
    if (error.reason != host::Reason::kOperandRefused && error.reason != host::Reason::kTypeMismatch) {
      throw Failure{kExitCannotRun, error.message};
    }
    Report(error.log.empty()
               ? error.message
               : error.message.substr(0, error.message.find(':')) + ": refused by the driver: " + FailureReason(error));
    return kExitRefused;
  }
  std::fputs(host::FormatPlan(*plan).c_str(), stdout);
  return kExitOk;
}

}  // namespace

void SetUpPlan(CLI::App& app, const Settings& settings, Command& command) {
  auto arguments = std::make_shared<PlanArguments>();
  auto* plan = app.add_subcommand("plan",
                                  "show the reads poll makes of the operands and the points each serves, "
                                  "e.g. tavro -m ps306 plan MW10 MW11 M12.3");
  plan->add_option("operand", arguments->operands, "single operands to plan")->required()->type_name("OPERAND");
  plan->add_option("--turnaround", arguments->turnaround,
                   "the PLC's reaction time weighed per exchange, ms or with ms/s, e.g. --turnaround 10 (default 5ms)")
      ->type_name("TIME");
  plan->callback([&settings, &command, arguments] {
    command = [&settings, arguments] { return PrintPlan(settings, *arguments); };
  });
}

}  // namespace tavro::cli
