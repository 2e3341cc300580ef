// A small program on the installed host library: prints the plan of a few
// points on a PS306/PS316 and, given a port, reads them from the PLC there.
//   installed_library_host MODULE [PORT]
#include <tavro/host.hpp>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: installed_library_host MODULE [PORT]\n");
    return 2;
  }
  using namespace tavro::host;
  const std::vector<Point> points = {{"MW10", Type::kUInt16}, {"MW11", Type::kInt16}, {"M12.3", Type::kBit}};
  PlanOptions options;
  options.module_path = argv[1];
  const Result<Plan> plan = MakePlan(points, Model::kPs306, options);
  if (!plan) {
    std::printf("plan failed: %s\n", plan.error().message.c_str());
    return 1;
  }
  std::printf("%s", FormatPlan(*plan).c_str());
  if (argc < 3) return 0;

  LineConfig config;
  config.port = argv[2];
  config.model = Model::kPs306;
  config.module_path = argv[1];
  Line line;
  if (const Status opened = line.Open(config); !opened) {
    std::printf("open failed: %s\n", opened.error().message.c_str());
    return 1;
  }
  const Round round = line.Poll(*plan);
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
