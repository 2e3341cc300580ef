// tavro-sim: a PS32 or PS306/PS316 on the other end of a serial line, for
// trying a host configuration without a PLC.
//
// It prints the path the driver opens (the pseudo-terminal's slave, or the
// device), serves the line until SIGINT or SIGTERM, then prints its counters.
// With --pcap it records every telegram for Wireshark as well.
// Bad input: one line on stderr and exit code 2. A line that cannot be
// served (a link another simulator serves, a device that cannot be opened):
// one line and exit code 1, before anything is written.
#include <signal.h>

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/capture_file.h"
#include "capture/recorder.h"
#include "line/device.h"
#include "line/host_port.h"
#include "line/splitter.h"
#include "sim/simulator.h"

namespace {

std::vector<std::string> ModelNames() {
  std::vector<std::string> names;
  for (const auto& row : tavro::host::kModelTable) {
    for (const auto name : row.names) {
      if (!name.empty()) names.emplace_back(name);
    }
  }
  return names;
}

using tavro::sim::Counters;
using tavro::sim::Options;
using tavro::sim::Simulator;
using tavro::sim::WhileAnswering;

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
  std::string pcap;  // "-" for standard output; empty for none
  bool verbose = false;
};

// The capture of --pcap, fed by the simulator's line thread.
struct Capture {
  std::unique_ptr<tavro::capture::CaptureFile> file;
  std::unique_ptr<tavro::capture::LineCapture> line;
};

// True when `image` names the file that `save` names (both may not exist yet).
bool SameFile(const std::string& image, const std::string& save) {
  std::error_code ec;
  const auto a = std::filesystem::weakly_canonical(image, ec);
  if (ec) return false;
  const auto b = std::filesystem::weakly_canonical(save, ec);
  return !ec && a == b;
}

// Refuses an --image that is not there, unless --save names the same file:
// then the run starts from an empty image and the stop creates the file, as
// tavro --sim-image does.
std::optional<std::string> CheckImage(const Invocation& invocation) {
  const std::string& image = invocation.image;
  if (image.empty() || access(image.c_str(), F_OK) == 0) return std::nullopt;
  if (!invocation.save.empty() && SameFile(image, invocation.save)) return std::nullopt;
  return "--image " + image + ": no such file (to start from an empty image and keep it in this file, add --save " +
         image + ")";
}

// Fills `invocation` from the command line; an exit code when the run ends
// here (help, or bad input already reported).
std::optional<int> ParseCommandLine(int argc, char** argv, Invocation& invocation) {
  CLI::App app{
      "PLC simulator (PS32, PS306, PS316) for the tavro driver: the PLC's end of a serial line, on a\n"
      "pseudo-terminal or a real port. It prints the path to open, serves until Ctrl-C, then its counters.",
      "tavro-sim"};
  app.footer(
      "Examples:\n"
      "  tavro-sim --model ps306 --link /tmp/plc0 --set MW12=0x1234\n"
      "  tavro -p /tmp/plc0 -m ps306 read MW12\n"
      "  tavro-sim --model ps32 --link /tmp/plc0 --faults no-reply=0.05,bad-lrc=0.02,seed=7 --pace 9600 "
      "--turnaround-ms 10 --trace\n"
      "  tavro-sim --model ps32 --listen 127.0.0.1:2000 --set MW12=7   (then tavro -p tcp://127.0.0.1:2000 ...)\n"
      "  tavro-sim --model ps32 --device /dev/ttyUSB1 -b 9600 -d 8 -P N -s 2 --image plc.img --save plc.img -v\n"
      "Exit codes: 0 stopped by Ctrl-C or SIGTERM, 1 the line could not be served or was lost, 2 bad input.");
  app.set_version_flag("--version", "tavro-sim " TAVRO_VERSION, "print the version and exit");
  Options& options = invocation.options;
  std::string model_name;
  std::string device;
  std::string parity = "N";
  std::string faults;
  bool trace = false;

  app.add_option("--model", model_name, "PLC model: ps32, ps306 or ps316, e.g. --model ps306")
      ->required()
      ->check(CLI::IsMember(ModelNames(), CLI::ignore_case));
  app.add_option("--link", options.link_path,
                 "symbolic link to the port, present while the simulator runs; refused while another simulator serves "
                 "it, a stale one is replaced, e.g. --link /tmp/plc0");
  auto* device_option = app.add_option(
      "--device", device, "serve this serial device instead of a pseudo-terminal, e.g. --device /dev/ttyUSB1");
  std::string listen;
  app.add_option("--listen", listen,
                 "serve raw TCP on HOST:PORT instead of a serial line, one client at a time like a serial device "
                 "server (port 0: any free one; the port name printed is tcp://HOST:PORT), e.g. --listen "
                 "127.0.0.1:2000")
      ->excludes(device_option)
      ->excludes("--link");
  app.add_option("-b,--baud", options.device_line.baud, "line rate of --device, e.g. -b 19200 (default 9600)")
      ->needs(device_option);
  app.add_option("-d,--data-bits", options.device_line.data_bits, "data bits of --device, e.g. -d 8 (default 8)")
      ->check(CLI::Range(5, 8))
      ->needs(device_option);
  int stop_bits = 2;
  app.add_option("-s,--stop-bits", stop_bits, "stop bits of --device, e.g. -s 2 (default 2)")
      ->check(CLI::Range(1, 2))
      ->needs(device_option);
  app.add_option("-P,--parity", parity,
                 "parity of --device: N, E, O, M or S (or none, even, odd, mark, space), e.g. -P E (default N)")
      ->check(CLI::Validator(
          [](std::string& text) {
            return tavro::host::ParityNamed(text)
                       ? std::string()
                       : "parity is N, E, O, M or S (none, even, odd, mark, space), not '" + text + "'";
          },
          "N|E|O|M|S"))
      ->needs(device_option);
  app.add_option("--set", invocation.assignments,
                 "set an operand, e.g. --set MW12=0x1234 --set M3.4=1 --set MB3.8=200 (repeatable)");
  app.add_option("--image", invocation.image,
                 "load the 64 KiB memory image from this file; with --save FILE the same file may be missing at "
                 "first, e.g. --image plc.img --save plc.img");
  app.add_option("--save", invocation.save, "save the memory image to this file when stopping, e.g. --save plc.img");
  app.add_option("--faults", faults,
                 "random faults per received telegram, KIND=RATE,... with KIND no-reply, truncate, bad-lrc, "
                 "bad-length, garbage, twice, delay, nack, corrupt (as tavro --sim-faults), and seed=N, e.g. "
                 "--faults no-reply=0.05,bad-lrc=0.02,seed=7");
  auto* seed_option =
      app.add_option("--seed", options.rates.seed,
                     "seed of the random faults, the same as seed=N in --faults, e.g. --seed 7 (default 1)");
  app.add_option("--delay-ms", options.rates.delay_ms,
                 "wait of a delay fault, in ms, e.g. --delay-ms 250 (default 100)")
      ->check(CLI::Range(0, 60000));
  app.add_option("--pace", options.pace_baud,
                 "keep the line time of this baud rate in both directions: answer once the telegram would have "
                 "arrived, send at the line's speed, e.g. --pace 9600 (default 0: at once)")
      ->check(CLI::Range(0u, 4000000u));
  app.add_option("--frame-bits", options.frame_bits, "bits per character for --pace, e.g. --frame-bits 10 (default 11)")
      ->check(CLI::Range(7, 13));
  app.add_option("--turnaround-ms", options.turnaround_ms,
                 "the PLC's thinking time from the end of a telegram to the first byte of its answer, in ms, e.g. "
                 "--turnaround-ms 10 (default 0)")
      ->check(CLI::Range(0, 60000));
  app.add_option("--while-answering", options.while_answering,
                 "what the PLC does with a telegram that arrives while it is still answering an earlier one: "
                 "answer it afterwards or drop it, e.g. --while-answering drop (default answer)")
      ->transform(
          CLI::CheckedTransformer(std::map<std::string, WhileAnswering>{{"answer", WhileAnswering::kAnswerAfter},
                                                                        {"drop", WhileAnswering::kDrop}},
                                  CLI::ignore_case));
  app.add_option("--stall-ms", options.stall_ms,
                 "drop a telegram that stops this long, e.g. --stall-ms 500 (default 200)")
      ->check(CLI::Range(1, 60000));
  app.add_flag("--trace", trace,
               "print every telegram on stdout, with its wall-clock time as in tavro --trace, e.g. --trace");
  app.add_flag("-v,--verbose", invocation.verbose,
               "one line on stderr with what is in use: model, port and link, line settings, pacing, faults, e.g. -v");
  app.add_option("--pcap", invocation.pcap,
                 "write every telegram to a pcap file for Wireshark (tools/wireshark/sucoma.lua), - for stdout (the "
                 "port and the trace then go to stderr), e.g. --pcap line.pcap")
      ->type_name("FILE");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    return BadInput(e.what());
  }

  options.model = *tavro::host::ModelNamed(model_name);
  if (!listen.empty()) {
    std::string error;
    if (!tavro::line::SplitHostPort(listen, &error)) return BadInput("--listen " + error);
    options.listen = listen;
  }
  if (!device.empty()) {
    options.device = device;
    options.device_line.parity = *tavro::host::ParityNamed(parity);
    options.device_line.stop_bits = stop_bits == 1 ? tavro::host::StopBits::kOne : tavro::host::StopBits::kTwo;
  }
  options.trace = trace ? (invocation.pcap == "-" ? stderr : stdout) : nullptr;
  bool seed_given = false;
  std::string error;
  if (!faults.empty() && !tavro::sim::ParseFaultRates(faults, options.rates, seed_given, error)) {
    return BadInput("--faults: " + error);
  }
  if (seed_given && seed_option->count() != 0)
    return BadInput("--faults: seed=N and --seed both give the seed; give it once");
  if (const auto image_error = CheckImage(invocation)) return BadInput(*image_error);
  return std::nullopt;
}

void PrintCounters(const Counters& c) {
  std::fprintf(stderr,
               "tavro-sim: received %llu read requests, %llu write requests, %llu data telegrams, %llu with a bad "
               "block check, %llu foreign telegrams (another PLC code, not answered); sent %llu responses, %llu acks, "
               "%llu nacks\n",
               static_cast<unsigned long long>(c.read_requests), static_cast<unsigned long long>(c.write_requests),
               static_cast<unsigned long long>(c.data_telegrams), static_cast<unsigned long long>(c.bad_telegrams),
               static_cast<unsigned long long>(c.foreign_telegrams), static_cast<unsigned long long>(c.responses),
               static_cast<unsigned long long>(c.acks), static_cast<unsigned long long>(c.nacks));
}

// -v: what this run uses, in one line, e.g. "PS306 on /dev/ttyUSB1, 9600 8N2,
// paced at 9600 baud (11-bit characters), turnaround 10 ms, faults
// no-reply=0.05,seed=7".
void PrintHeader(const Simulator& simulator, const Invocation& invocation) {
  const Options& options = invocation.options;
  char code[8];
  std::snprintf(code, sizeof code, "%02X", tavro::host::RowOf(options.model).plc_code);
  std::string text =
      std::string(tavro::host::RowOf(options.model).name) + " (PLC code " + code + ") on " + simulator.port_path();
  if (!options.link_path.empty()) text += " (link " + options.link_path + ")";
  text += options.device   ? ", " + tavro::host::SettingsText(options.device_line)
          : options.listen ? ", raw TCP, one client at a time"
                           : ", pseudo-terminal (takes any line settings)";
  text += options.pace_baud == 0 ? ", not paced"
                                 : ", paced at " + std::to_string(options.pace_baud) + " baud (" +
                                       std::to_string(options.frame_bits) + "-bit characters)";
  text += ", turnaround " + std::to_string(options.turnaround_ms) + " ms";
  if (options.while_answering == WhileAnswering::kDrop) text += ", drops telegrams while answering";
  const std::string faults = tavro::sim::FaultRatesText(options.rates);
  text += faults.empty() ? ", no faults" : ", faults " + faults;
  if (!faults.empty() && options.rates.delay > 0) text += " (delay " + std::to_string(options.rates.delay_ms) + " ms)";
  if (!invocation.image.empty()) text += ", image " + invocation.image;
  if (!invocation.save.empty()) text += ", saved to " + invocation.save;
  std::fprintf(stderr, "tavro-sim %s: %s\n", TAVRO_VERSION, text.c_str());
}

// Creates the file of --pcap and what cuts the line into its records; false
// (reported) when the file cannot be made.
bool OpenCapture(const Invocation& invocation, Capture& capture) {
  // A reader at the other end of --pcap - that goes away ends the capture, not the simulator.
  if (invocation.pcap == "-") signal(SIGPIPE, SIG_IGN);
  std::string error;
  capture.file = tavro::capture::CaptureFile::Create(invocation.pcap, error, [](const std::string& message) {
    std::fprintf(stderr, "tavro-sim: %s\n", message.c_str());
  });
  if (!capture.file) {
    std::fprintf(stderr, "tavro-sim: --pcap: %s\n", error.c_str());
    return false;
  }
  const Options& options = invocation.options;
  const uint32_t baud = options.pace_baud != 0 ? options.pace_baud : options.device_line.baud;
  capture.line =
      std::make_unique<tavro::capture::LineCapture>(*capture.file, tavro::line::TelegramSplitter::GapFor(baud));
  return true;
}

// Serves the line until SIGINT or SIGTERM, or until the line is lost; then
// prints the counters and saves the image.
int Serve(Simulator& simulator, const Invocation& invocation, Capture& capture) {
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
  if (invocation.verbose) PrintHeader(simulator, invocation);
  std::FILE* port_out = invocation.pcap == "-" ? stderr : stdout;
  std::fprintf(port_out, "%s\n", simulator.port_path().c_str());
  std::fflush(port_out);

  const timespec poll_interval{0, 200 * 1000 * 1000};
  while (simulator.running()) {
    if (sigtimedwait(&stop_signals, nullptr, &poll_interval) > 0) break;
    if (capture.line) capture.line->EndIfSilent();
  }
  const bool line_lost = !simulator.running();
  simulator.Stop();
  if (capture.line) capture.line->Flush();
  PrintCounters(simulator.counters());
  const std::string& save = invocation.save;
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

  // The line thread feeds the capture, which is made once the input is known
  // to be good and before that thread starts.
  Capture capture;
  if (!invocation.pcap.empty()) {
    invocation.options.tap = [&capture](tavro::line::Direction direction, std::span<const uint8_t> bytes,
                                        double time_s) { capture.line->Feed(direction, bytes, time_s); };
  }
  Simulator simulator(invocation.options);
  std::string error;
  if (!invocation.image.empty() && access(invocation.image.c_str(), F_OK) == 0 &&
      !simulator.LoadImage(invocation.image, &error)) {
    return BadInput("--image: " + error);
  }
  for (const std::string& assignment : invocation.assignments) {
    if (!simulator.SetOperand(assignment, &error)) return BadInput("--set: " + error);
  }
  // A run that cannot have its link or its line writes nothing: not even an
  // empty capture in place of an earlier one.
  if (!simulator.ClaimLink(&error) || !simulator.OpenLine(&error)) {
    std::fprintf(stderr, "tavro-sim: %s\n", error.c_str());
    return kFailed;
  }
  if (!invocation.pcap.empty() && !OpenCapture(invocation, capture)) return kFailed;
  return Serve(simulator, invocation, capture);
}
