// tavro-sim: a PS32 or PS306/PS316 on the other end of a serial line, for
// trying a host configuration without a PLC.
//
// It prints the path the driver opens (the pseudo-terminal's slave, or the
// device), serves the line until SIGINT or SIGTERM, then prints its counters.
// Bad input: one line on stderr and exit code 2.
#include <signal.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "sim/simulator.h"

namespace {

using tavro::sim::Counters;
using tavro::sim::FaultRates;
using tavro::sim::Model;
using tavro::sim::Options;
using tavro::sim::Simulator;

constexpr int kBadInput = 2;
constexpr int kFailed = 1;

int BadInput(const std::string& message) {
  std::fprintf(stderr, "tavro-sim: %s\n", message.c_str());
  return kBadInput;
}

// "no-reply=0.1,bad-lrc=0.05" into the rates; false with a message on error.
bool ParseFaults(const std::string& text, FaultRates& rates, std::string& error) {
  const std::pair<const char*, double FaultRates::*> kinds[] = {
      {"no-reply", &FaultRates::no_reply}, {"drop", &FaultRates::no_reply},
      {"truncate", &FaultRates::truncate}, {"bad-lrc", &FaultRates::bad_lrc},
      {"badlrc", &FaultRates::bad_lrc},    {"bad-length", &FaultRates::bad_length},
      {"garbage", &FaultRates::garbage},   {"twice", &FaultRates::twice},
      {"delay", &FaultRates::delay},       {"nack", &FaultRates::nack},
      {"corrupt", &FaultRates::corrupt},
  };
  std::stringstream items(text);
  std::string item;
  double total = 0;
  while (std::getline(items, item, ',')) {
    const size_t equals = item.find('=');
    const std::string kind = item.substr(0, equals);
    double FaultRates::*field = nullptr;
    for (const auto& [name, member] : kinds) {
      if (kind == name) field = member;
    }
    if (equals == std::string::npos || field == nullptr) {
      error = "--faults: '" + item +
              "' is not KIND=RATE with KIND one of no-reply, truncate, bad-lrc, bad-length, garbage, twice, "
              "delay, nack, corrupt";
      return false;
    }
    const std::string rate_text = item.substr(equals + 1);
    char* end = nullptr;
    const double rate = std::strtod(rate_text.c_str(), &end);
    if (rate_text.empty() || *end != '\0' || !(rate >= 0 && rate <= 1)) {
      error = "--faults: the rate of " + kind + " is a number from 0 to 1, not '" + rate_text + "'";
      return false;
    }
    rates.*field = rate;
    total += rate;
  }
  if (total > 1) {
    error = "--faults: the rates add up to more than 1";
    return false;
  }
  return true;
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

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"PLC simulator (PS32, PS306, PS316) for the tavro driver: the PLC's end of a serial line, on a\n"
               "pseudo-terminal or a real port. It prints the path to open, serves until Ctrl-C, then its counters.",
               "tavro-sim"};
  app.footer(
      "Examples:\n"
      "  tavro-sim --model ps306 --link /tmp/plc0 --set MW12=0x1234\n"
      "  tavro -p /tmp/plc0 -m ps306 read MW12\n"
      "  tavro-sim --model ps32 --link /tmp/plc0 --faults drop=0.05,badlrc=0.02 --pace 9600 --turnaround-ms 10 --trace\n"
      "  tavro-sim --model ps32 --device /dev/ttyUSB1 -b 9600 --parity N --stop-bits 2 --image plc.img --save plc.img");
  std::string model_name;
  std::string link;
  std::string device;
  uint32_t baud = 9600;
  int data_bits = 8;
  int stop_bits = 2;
  std::string parity = "N";
  std::vector<std::string> assignments;
  std::string image;
  std::string save;
  std::string faults;
  uint32_t seed = 1;
  int delay_ms = 100;
  uint32_t pace = 0;
  int frame_bits = 11;
  int turnaround_ms = 0;
  int stall_ms = 200;
  bool trace = false;

  app.add_option("--model", model_name, "PLC model: ps32, ps306 or ps316, e.g. --model ps306")
      ->required()
      ->check(CLI::IsMember({"ps32", "ps306", "ps316"}, CLI::ignore_case));
  app.add_option("--link", link, "symbolic link to the port, present while the simulator runs, e.g. --link /tmp/plc0");
  auto* device_option = app.add_option("--device", device, "serve this serial device instead of a pseudo-terminal, e.g. --device /dev/ttyUSB1");
  app.add_option("-b,--baud", baud, "line rate of --device, e.g. -b 19200 (default 9600)")->needs(device_option);
  app.add_option("--data-bits", data_bits, "data bits of --device, e.g. --data-bits 8 (default 8)")->check(CLI::Range(5, 8))->needs(device_option);
  app.add_option("--stop-bits", stop_bits, "stop bits of --device, e.g. --stop-bits 2 (default 2)")->check(CLI::Range(1, 2))->needs(device_option);
  app.add_option("--parity", parity, "parity of --device: N, O, E, M or S, e.g. --parity E (default N)")
      ->check(CLI::IsMember({"N", "O", "E", "M", "S"}, CLI::ignore_case))
      ->needs(device_option);
  app.add_option("--set", assignments, "set an operand, e.g. --set MW12=0x1234 --set M3.4=1 --set MB3.8=200 (repeatable)");
  app.add_option("--image", image, "load the 64 KiB memory image from this file, e.g. --image plc.img")->check(CLI::ExistingFile);
  app.add_option("--save", save, "save the memory image to this file when stopping, e.g. --save plc.img");
  app.add_option("--faults", faults,
                 "random faults per received telegram, KIND=RATE,... with KIND no-reply (drop), truncate, bad-lrc "
                 "(badlrc), bad-length, garbage, twice, delay, nack, corrupt, e.g. --faults drop=0.05,badlrc=0.02");
  app.add_option("--seed", seed, "seed of the random faults, e.g. --seed 7 (default 1)");
  app.add_option("--delay-ms", delay_ms, "wait of a delay fault, in ms, e.g. --delay-ms 250 (default 100)")->check(CLI::Range(0, 60000));
  app.add_option("--pace", pace,
                 "keep the line time of this baud rate in both directions: answer once the telegram would have "
                 "arrived, send at the line's speed, e.g. --pace 9600 (default 0: at once)")
      ->check(CLI::Range(0u, 4000000u));
  app.add_option("--frame-bits", frame_bits, "bits per character for --pace, e.g. --frame-bits 10 (default 11)")->check(CLI::Range(7, 13));
  app.add_option("--turnaround-ms", turnaround_ms,
                 "the PLC's thinking time from the end of a telegram to the first byte of its answer, in ms, e.g. "
                 "--turnaround-ms 10 (default 0)")
      ->check(CLI::Range(0, 60000));
  app.add_option("--stall-ms", stall_ms, "drop a telegram that stops this long, e.g. --stall-ms 500 (default 200)")->check(CLI::Range(1, 60000));
  app.add_flag("--trace", trace, "print every telegram on stdout, e.g. --trace");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    return BadInput(e.what());
  }

  Options options;
  options.model = CLI::detail::to_lower(model_name) == "ps32" ? Model::kPs32 : Model::kPs306;
  options.link_path = link;
  if (!device.empty()) {
    options.device = device;
    options.device_baud = baud;
    options.device_data_bits = data_bits;
    options.device_stop_bits = stop_bits;
    options.device_parity = static_cast<char>(std::toupper(static_cast<unsigned char>(parity[0])));
  }
  options.pace_baud = pace;
  options.frame_bits = frame_bits;
  options.turnaround_ms = turnaround_ms;
  options.stall_ms = stall_ms;
  options.trace = trace ? stdout : nullptr;
  std::string error;
  if (!faults.empty() && !ParseFaults(faults, options.rates, error)) return BadInput(error);
  options.rates.seed = seed;
  options.rates.delay_ms = delay_ms;

  Simulator simulator(options);
  if (!image.empty() && !simulator.LoadImage(image, &error)) return BadInput("--image: " + error);
  for (const std::string& assignment : assignments) {
    if (!simulator.SetOperand(assignment, &error)) return BadInput("--set: " + error);
  }

  // Signals are taken by this thread alone, so the line thread must not see them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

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
