// tavro-sim: a PS32 or PS306/PS316 on the other end of a serial line, for
// trying a host configuration without a PLC.
//
// It prints the path the driver opens (the pseudo-terminal's slave, or the
// device), serves the line until SIGINT or SIGTERM, then prints its counters.
// Bad input: one line on stderr and exit code 2.
#include <signal.h>

#include <CLI/CLI.hpp>
#include <cctype>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "sim/simulator.h"

namespace {

using tavro::sim::Counters;
using tavro::sim::Options;
using tavro::sim::Simulator;

constexpr int kBadInput = 2;
constexpr int kFailed = 1;

int BadInput(const std::string& message) {
  std::fprintf(stderr, "tavro-sim: %s\n", message.c_str());
  return kBadInput;
}

// What the command line asks for beyond the simulator's own options.
struct Invocation {
  Options options;
  std::vector<std::string> assignments;
  std::string image;
  std::string save;
};

tavro::line::Parity ParityNamed(char letter) {
  switch (std::toupper(static_cast<unsigned char>(letter))) {
    case 'O': return tavro::line::Parity::kOdd;
    case 'E': return tavro::line::Parity::kEven;
    case 'M': return tavro::line::Parity::kMark;
    case 'S': return tavro::line::Parity::kSpace;
    default: return tavro::line::Parity::kNone;
  }
}

// Fills `invocation` from the command line; an exit code when the run ends
// here (help, or bad input already reported).
std::optional<int> ParseCommandLine(int argc, char** argv, Invocation& invocation) {
  CLI::App app{"PLC simulator (PS32, PS306, PS316) for the tavro driver: the PLC's end of a serial line, on a\n"
               "pseudo-terminal or a real port. It prints the path to open, serves until Ctrl-C, then its counters.",
               "tavro-sim"};
  app.footer(
      "Examples:\n"
      "  tavro-sim --model ps306 --link /tmp/plc0 --set MW12=0x1234\n"
      "  tavro -p /tmp/plc0 -m ps306 read MW12\n"
      "  tavro-sim --model ps32 --link /tmp/plc0 --faults drop=0.05,badlrc=0.02 --pace 9600 --trace\n"
      "  tavro-sim --model ps32 --device /dev/ttyUSB1 -b 9600 --parity N --stop-bits 2 --image plc.img --save plc.img");
  Options& options = invocation.options;
  std::string model_name;
  std::string device;
  std::string parity = "N";
  std::string faults;
  bool trace = false;

  app.add_option("--model", model_name, "PLC model: ps32, ps306 or ps316, e.g. --model ps306")
      ->required()
      ->check(CLI::IsMember({"ps32", "ps306", "ps316"}, CLI::ignore_case));
  app.add_option("--link", options.link_path, "symbolic link to the port, present while the simulator runs, e.g. --link /tmp/plc0");
  auto* device_option = app.add_option("--device", device, "serve this serial device instead of a pseudo-terminal, e.g. --device /dev/ttyUSB1");
  app.add_option("-b,--baud", options.device_line.baud, "line rate of --device, e.g. -b 19200 (default 9600)")->needs(device_option);
  app.add_option("--data-bits", options.device_line.data_bits, "data bits of --device, e.g. --data-bits 8 (default 8)")->check(CLI::Range(5, 8))->needs(device_option);
  app.add_option("--stop-bits", options.device_line.stop_bits, "stop bits of --device, e.g. --stop-bits 2 (default 2)")->check(CLI::Range(1, 2))->needs(device_option);
  app.add_option("--parity", parity, "parity of --device: N, O, E, M or S, e.g. --parity E (default N)")
      ->check(CLI::IsMember({"N", "O", "E", "M", "S"}, CLI::ignore_case))
      ->needs(device_option);
  app.add_option("--set", invocation.assignments, "set an operand, e.g. --set MW12=0x1234 --set M3.4=1 --set MB3.8=200 (repeatable)");
  app.add_option("--image", invocation.image, "load the 64 KiB memory image from this file, e.g. --image plc.img")->check(CLI::ExistingFile);
  app.add_option("--save", invocation.save, "save the memory image to this file when stopping, e.g. --save plc.img");
  app.add_option("--faults", faults,
                 "random faults per received telegram, KIND=RATE,... with KIND no-reply (drop), truncate, bad-lrc "
                 "(badlrc), bad-length, garbage, twice, delay, nack, corrupt, and seed=N, e.g. --faults drop=0.05,badlrc=0.02");
  auto* seed_option = app.add_option("--seed", options.rates.seed, "seed of the random faults, e.g. --seed 7 (default 1; the same as seed=N in --faults)");
  app.add_option("--delay-ms", options.rates.delay_ms, "wait of a delay fault, in ms, e.g. --delay-ms 250 (default 100)")->check(CLI::Range(0, 60000));
  app.add_option("--pace", options.pace_baud, "send at the speed of this baud rate, e.g. --pace 9600 (default 0: at once)")->check(CLI::Range(0u, 4000000u));
  app.add_option("--frame-bits", options.frame_bits, "bits per character for --pace, e.g. --frame-bits 10 (default 11)")->check(CLI::Range(7, 13));
  app.add_option("--stall-ms", options.stall_ms, "drop a telegram that stops this long, e.g. --stall-ms 500 (default 200)")->check(CLI::Range(1, 60000));
  app.add_flag("--trace", trace, "print every telegram on stdout, e.g. --trace");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    return BadInput(e.what());
  }

  options.model = *tavro::line::PlcModelNamed(model_name);
  if (!device.empty()) {
    options.device = device;
    options.device_line.parity = ParityNamed(parity[0]);
  }
  options.trace = trace ? stdout : nullptr;
  bool seed_given = false;
  std::string error;
  if (!faults.empty() && !tavro::sim::ParseFaultRates(faults, options.rates, seed_given, error)) {
    return BadInput("--faults: " + error);
  }
  if (seed_given && seed_option->count() != 0) return BadInput("--faults: seed=N and --seed both give the seed; give it once");
  return std::nullopt;
}

void PrintCounters(const Counters& c) {
  std::fprintf(stderr,
               "tavro-sim: received %llu read requests, %llu write requests, %llu data telegrams, %llu with a bad "
               "block check; sent %llu responses, %llu acks, %llu nacks\n",
               static_cast<unsigned long long>(c.read_requests), static_cast<unsigned long long>(c.write_requests),
               static_cast<unsigned long long>(c.data_telegrams), static_cast<unsigned long long>(c.bad_telegrams),
               static_cast<unsigned long long>(c.responses), static_cast<unsigned long long>(c.acks),
               static_cast<unsigned long long>(c.nacks));
}

// Serves the line until SIGINT or SIGTERM, or until the line is lost; then
// prints the counters and saves the image.
int Serve(Simulator& simulator, const std::string& save) {
  // Signals are taken by this thread alone, so the line thread must not see them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  std::string error;
  if (!simulator.Start(&error)) {
    std::fprintf(stderr, "tavro-sim: %s\n", error.c_str());
    return kFailed;
  }
  std::printf("%s\n", simulator.port_path().c_str());
  std::fflush(stdout);

  const timespec poll_interval{0, 200 * 1000 * 1000};
  while (simulator.running()) {
    if (sigtimedwait(&stop_signals, nullptr, &poll_interval) > 0) break;
  }
  const bool line_lost = !simulator.running();
  simulator.Stop();
  PrintCounters(simulator.counters());
  if (!save.empty() && !simulator.SaveImage(save, &error)) {
    std::fprintf(stderr, "tavro-sim: --save: %s\n", error.c_str());
    return kFailed;
  }
  if (line_lost) {
    std::fprintf(stderr, "tavro-sim: the line was lost\n");
    return kFailed;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Invocation invocation;
  if (const auto done = ParseCommandLine(argc, argv, invocation)) return *done;

  Simulator simulator(invocation.options);
  std::string error;
  if (!invocation.image.empty() && !simulator.LoadImage(invocation.image, &error)) return BadInput("--image: " + error);
  for (const std::string& assignment : invocation.assignments) {
    if (!simulator.SetOperand(assignment, &error)) return BadInput("--set: " + error);
  }
  return Serve(simulator, invocation.save);
}
