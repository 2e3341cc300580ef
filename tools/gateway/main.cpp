// tavro-gateway: polls the data points of every configured line through the
// driver and publishes them to an MQTT broker; writes what authorised
// clients ask for.
//
//   tavro-gateway [--module PATH] [--log-level LEVEL] CONFIG   run until SIGTERM or SIGINT; SIGHUP reloads CONFIG
//   tavro-gateway --check [--print] [--module PATH] CONFIG   validate CONFIG (and list it) and exit
//   tavro-gateway --version
//
// Exit codes: 0 done, 1 the gateway failed, 2 bad command line or configuration.
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>

#include "gateway/config.h"
#include "gateway/gateway.h"
#include "gateway/listing.h"
#include "gateway/log.h"
#include "gateway/modbus/modbus_map.h"
#include "gateway/mqtt/mqtt_link.h"

namespace {

// Returned both for a command line the parser rejects and for a configuration that does not load,
// in --check as well as at start-up.
constexpr int kBadInput = 2;

using tavro::gateway::LoadConfig;
using tavro::gateway::LoadedConfig;
using tavro::gateway::Log;
using tavro::gateway::LogLevel;

// Load errors go straight to stderr with the program's name rather than through Log, since they
// end the program before it runs.
void PrintErrors(const LoadedConfig& loaded) {
  for (const std::string& error : loaded.errors) std::fprintf(stderr, "tavro-gateway: %s\n", error.c_str());
}

// Warnings of a configuration that did load are logged under the source "gateway"; used at start
// and after each accepted SIGHUP reload.
void LogWarnings(const LoadedConfig& loaded) {
  for (const std::string& warning : loaded.warnings) Log(LogLevel::kWarning, "gateway", warning);
}

// Sums the points over all lines for the --check summary; e.g. two lines with 3 and 5 points give
// 8.
size_t PointCount(const tavro::gateway::GatewayConfig& config) {
  size_t points = 0;
  for (const auto& line : config.lines) points += line.points.size();
  return points;
}

}  // namespace

// Two modes share the same loading: --check loads, reports and returns; otherwise the gateway runs
// until SIGTERM or SIGINT, and SIGHUP reloads in between.
int main(int argc, char** argv) {
  CLI::App app{
      "MQTT gateway for Klöckner MOELLER PLCs (PS32, PS306, PS316): polls the points of every line in the\n"
      "configuration through the tavro driver, publishes their values to an MQTT broker and writes what\n"
      "clients ask for on PREFIX/LINE/POINT/set. SIGHUP reloads the configuration; SIGTERM ends.",
      "tavro-gateway"};
  app.footer(
      "Examples:\n"
      "  tavro-gateway --check /etc/tavro/gateway.toml\n"
      "  tavro-gateway --check --print /etc/tavro/gateway.toml\n"
      "  tavro-gateway /etc/tavro/gateway.toml");
  std::string config_path;
  std::string module;
  bool check = false;
  bool print = false;
  // CONFIG is the one required positional argument; without it parsing fails and the program
  // returns 2.
  app.add_option("CONFIG", config_path, "the configuration file (TOML), e.g. /etc/tavro/gateway.toml")->required();
  app.add_flag("--check", check, "validate the configuration and exit: 0 when it is sound, 2 with every error");
  // --print is only accepted together with --check; --print alone is a parse error and gives exit
  // code 2.
  app.add_flag("--print", print,
               "with --check: list each line, its points with their topics and the reads planned per poll period, "
               "and the Modbus register and coil map of every unit")
      ->needs("--check");
  app.set_version_flag("--version", "tavro-gateway " TAVRO_VERSION, "print the version and exit");
  app.add_option("--module", module,
                 "the driver module libtavro.so (default: [gateway] module, else beside the program)");
  // The IsMember check lets only the four names through, so the optional that ParseLogLevel
  // returns below always holds a value when it is dereferenced.
  std::string log_level = "detail";
  app.add_option("--log-level", log_level,
                 "the least important lines logged: error, warning, info (leaves out the driver's detail "
                 "lines) or detail, e.g. --log-level info (default detail)")
      ->check(CLI::IsMember({"error", "warning", "info", "detail"}));
  // Help and version are reported through app.exit, which prints them and gives their exit code;
  // any other parse error is printed here and gives 2.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "tavro-gateway: %s\n", e.what());
    return kBadInput;
  }

  tavro::gateway::SetLogLevel(*tavro::gateway::ParseLogLevel(log_level));
  // Check mode loads the configuration exactly as the run does, prints warnings with a "warning:"
  // prefix instead of logging them, and returns 2 on any error or 0 after a one-line summary.
  if (check) {
    const LoadedConfig loaded = LoadConfig(config_path, module);
    for (const std::string& warning : loaded.warnings) {
      std::fprintf(stderr, "tavro-gateway: warning: %s\n", warning.c_str());
    }
    if (!loaded.config) {
      PrintErrors(loaded);
      return kBadInput;
    }
    const auto& config = *loaded.config;
    std::printf("%s: sound: %zu lines, %zu points, broker %s:%d, prefix %s\n", config_path.c_str(), config.lines.size(),
                PointCount(config), config.broker.host.c_str(), config.broker.port, config.broker.prefix.c_str());
    if (config.modbus) std::printf("modbus: listening on %s\n", config.modbus->listen.c_str());
    if (config.http) {
      const bool v6 = config.http->address.find(':') != std::string::npos;
      std::printf("http: serving on %s://%s%s%s:%d/%s\n", config.http->cert_file.empty() ? "http" : "https",
                  v6 ? "[" : "", config.http->address.c_str(), v6 ? "]" : "", config.http->port,
                  config.http->user.empty() ? "" : " (basic authentication)");
    }
    // The Modbus map text is empty when no line has a modbus unit, since MakeModbusMap skips such
    // lines.
    if (print) std::fputs((tavro::gateway::Listing(config) + tavro::gateway::ModbusMapText(config)).c_str(), stdout);
    return 0;
  }

  // The signals are taken by this thread alone, with sigwait; every thread
  // started from here on inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // Without this a peer that closes its socket would end the process with SIGPIPE on the next
  // write to it.
  signal(SIGPIPE, SIG_IGN);

  // A configuration that does not load at start exits with 2 before the driver log, MQTT or any
  // gateway thread is set up.
  LoadedConfig loaded = LoadConfig(config_path, module);
  if (!loaded.config) {
    PrintErrors(loaded);
    return kBadInput;
  }
  LogWarnings(loaded);
  // The driver log and MQTT are set up once the configuration is known to load, and before the
  // gateway starts its threads.
  tavro::gateway::InstallDriverLog();
  tavro::gateway::InitMqtt();
  tavro::gateway::Gateway gateway(std::move(*loaded.config));
  gateway.Start();
  while (true) {
    int received = 0;
    // A failed sigwait is simply retried; on success `received` holds one of the three blocked
    // signals.
    if (sigwait(&signals, &received) != 0) continue;
    // Only SIGTERM, SIGINT and SIGHUP are in the set, so any signal other than SIGHUP is one of
    // the two that end the loop.
    if (received != SIGHUP) {
      Log(LogLevel::kInfo, "gateway", std::string(received == SIGTERM ? "SIGTERM" : "SIGINT") + " received");
      break;
    }
    // A reload with errors leaves the running configuration untouched; Reload is only called with
    // one that loaded.
    LoadedConfig reloaded = LoadConfig(config_path, module);
    if (!reloaded.config) {
      for (const std::string& error : reloaded.errors) Log(LogLevel::kError, "gateway", error);
      Log(LogLevel::kError, "gateway", "SIGHUP: the configuration has errors; going on with the one in use");
      continue;
    }
    LogWarnings(reloaded);
    gateway.Reload(std::move(*reloaded.config));
  }
  if (!gateway.Stop()) {
    // A line's thread is still inside the driver: no clean-up can wait for it.
    Log(LogLevel::kWarning, "gateway", "ended with a line still busy");
    // _exit ends the process at once, without the gateway's destructor, static destructors or
    // CleanupMqtt, and still reports 0.
    _exit(0);
  }
  // Reached only when Stop returned true; the gateway object itself is destroyed after this, on
  // return.
  tavro::gateway::CleanupMqtt();
  return 0;
}
