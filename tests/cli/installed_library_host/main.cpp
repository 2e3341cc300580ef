// A small program on the installed host library, built the way an integrator
// builds one: it names no module, so the library loads the module of the
// installation it was compiled against. It prints that module and the plan of
// a few points on a PS306/PS316 and, given a port, reads them from the PLC
// there with lines kept in a vector.
//   installed_library_host [PORT [thread]]
// With "thread" a second thread uses the line, which the library must refuse
// by aborting.
#include <tavro/host.hpp>

#include <cstdio>
#include <thread>

namespace {

using namespace tavro::host;

Line OpenLine(const char* port) {
  LineConfig config;
  config.port = port;
  config.model = Model::kPs306;
  Line line;
  if (const Status opened = line.Open(config); !opened) {
    std::printf("open failed: %s\n", opened.error().message.c_str());
  }
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  std::printf("module %s\n", DefaultModulePath().c_str());
  std::printf("TAVRO_MODULE_PATH %s\n", static_cast<const char*>(TAVRO_MODULE_PATH));
  const std::vector<Point> points = {{"MW10", Type::kUInt16}, {"MW11", Type::kInt16}, {"M12.3", Type::kBit}};
  const Result<Plan> plan = MakePlan(points, Model::kPs306);
  if (!plan) {
    std::printf("plan failed: %s\n", plan.error().message.c_str());
    return 1;
  }
  std::printf("%s", FormatPlan(*plan).c_str());
  if (argc < 2) return 0;

  std::vector<Line> lines;
  lines.push_back(OpenLine(argv[1]));
  Line& line = lines.front();
  if (!line.is_open()) return 1;
  if (argc > 2) {
    std::thread other([&line] { std::printf("read from another thread: %d\n", line.Read("MW10").value_or(-1)); });
    other.join();
    return 0;
  }
  const Result<Plan> own = line.MakePlan(points);
  if (!own) {
    std::printf("line plan failed: %s\n", own.error().message.c_str());
    return 1;
  }
  const Round round = line.Poll(*own);
  for (size_t i = 0; i < points.size(); ++i) {
    const PointValue& value = round.values[i];
    if (value.quality != Quality::kGood) {
      std::printf("%s bad: %s\n", points[i].operand.c_str(), value.error.message.c_str());
      return 1;
    }
    std::printf("%s = %g\n", points[i].operand.c_str(), value.value.number);
  }
  return 0;
}
