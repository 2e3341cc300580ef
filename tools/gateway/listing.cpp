/*
 * Builds the check listing as text. For each line it writes a header with the port, model,
 * settings and time-out, one row per point with its topic, operand, type, period, deadband and
 * access, and one row per poll period with the operands of the reads the planner makes for it.
 */
#include "gateway/listing.h"

#include <sstream>

#include "gateway/mqtt/mqtt_output.h"
#include "gateway/log.h"

namespace tavro::gateway {
namespace {

std::string Seconds(std::chrono::milliseconds period) {
  // Example: 1500 ms prints "every 1.5 s", and 0 prints "as often as the line allows".
  if (period.count() == 0) return "as often as the line allows";
  std::ostringstream text;
  text << "every " << static_cast<double>(period.count()) / 1000 << " s";
  return text.str();
}

void ListLine(std::ostringstream& out, const std::string& prefix, const LineConfig& line) {
  out << "line " << line.name << ": " << line.line.port << ", " << host::ModelName(line.line.model) << ", "
      << host::SettingsText(line.line.settings) << ", time-out " << line.line.timeout.count() << " ms\n";
  for (const PointConfig& point : line.points) {
    out << "  " << PointTopic(prefix, line.name, point.name) << "  " << point.point.operand << " "
        << host::TypeName(point.point.type) << ", " << Seconds(point.period);
    if (point.deadband > 0) out << ", deadband " << point.deadband;
    out << (point.writable ? ", writable" : ", read-only") << "\n";
  }
  const host::PlanOptions options = PlanOptionsFor(line);
  for (const auto& [period, indices] : PointsByPeriod(line)) {
    std::vector<host::Point> points;
    for (const size_t i : indices) points.push_back(line.points[i].point);
    QuietDriverLog quiet;
    // The options, grouping and planner are the same ones LineWorker::MakeGroups uses. A plan that
    // fails is printed with its reason, and the listing goes on with the next period.
    const auto plan = host::MakePlan(points, line.line.model, options);
    out << "  reads " << Seconds(period) << ":";
    if (!plan) {
      out << " cannot be planned: " << plan.error().message << "\n";
      continue;
    }
    for (const host::PlannedRead& read : plan->reads) out << " " << read.operand;
    out << "\n";
  }
}

}  // namespace

std::string Listing(const GatewayConfig& config) {
  std::ostringstream out;
  for (const LineConfig& line : config.lines) ListLine(out, config.broker.prefix, line);
  return out.str();
}

}  // namespace tavro::gateway
