/*
 * Wraps one driver instance: it loads the driver module, leases an instance number, cold-starts
 * the instance from an initialisation file and sends every later driver command through Run. Run
 * tags each command with the instance block and number and collects the log lines the driver
 * writes during the call. Load must come first. Single and Block need a started instance so that
 * the number and model are set. Address parses are cached in descriptors_, keyed by command, text,
 * kind and count. Load, Start and Forget clear that cache so a new module or instance never reuses
 * old descriptors. Block adds a check against the model's memory map that the driver's own parse
 * does not make.
 */
#include "host/instance.h"

#include <tavro/log_texts.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "host/host_log.h"
#include "host/memory_map.h"

namespace tavro::host {
namespace {

// The prefix at the start of driver log lines; WithoutPrefix strips it before a line is quoted in
// an error message.
constexpr char kLinePrefix[] = "TAVRO> ";

// Matches whole lines only; a line that merely contains `text` does not count.
bool Logged(const std::vector<LogLine>& log, const std::string& text) {
  for (const auto& line : log) {
    if (line.text == text) return true;
  }
  return false;
}

// The line with which the driver tells the model of instance `number`.
std::string ModelLine(Model model, int32_t number) {
  // The model table's model_line is a format taking the instance number as unsigned; snprintf cuts
  // off anything past 63 characters.
  char text[64];
  std::snprintf(text, sizeof text, RowOf(model).model_line, static_cast<unsigned>(number));
  return text;
}

// The model the driver took from the files it found: the last entry for the
// instance decides, and without one it works with a PS32.
Model ReportedModel(const std::vector<LogLine>& log, int32_t number) {
  // Kept when no log line names a model for this instance number.
  Model model = Model::kPs32;
  // Every line is compared with every model's line for this number, and each later match
  // overwrites the earlier one, so the last match decides.
  for (const auto& line : log) {
    for (const ModelRow& row : kModelTable) {
      if (line.text == ModelLine(row.model, number)) model = row.model;
    }
  }
  return model;
}

// The reason quoted in error messages; an empty log gives a fixed text instead of calling back()
// on an empty vector.
std::string LastLine(const std::vector<LogLine>& log) {
  return log.empty() ? std::string("no reason given") : WithoutPrefix(log.back().text);
}

}  // namespace

// The cast to unsigned char keeps toupper defined for bytes above 127.
std::string Upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string WithoutPrefix(const std::string& text) {
  // rfind at position 0 only tests for the prefix at the very start; sizeof minus one leaves out
  // the terminating NUL, so "TAVRO> x" becomes "x".
  return text.rfind(kLinePrefix, 0) == 0 ? text.substr(sizeof kLinePrefix - 1) : text;
}

Status Instance::Load(const std::string& module_path) {
  // An empty argument means the default path; if that is empty too, the error lists every
  // candidate that was searched.
  const std::string path = module_path.empty() ? DefaultModulePath() : module_path;
  if (path.empty()) {
    std::string list;
    // Joins the candidates as "a, b, c", with no separator before the first.
    for (const auto& candidate : ModuleCandidates()) list += (list.empty() ? "" : ", ") + candidate;
    return Error{
        Reason::kSetup,
        "cannot find the driver module libtavro.so (looked for " + list + "); name it in LineConfig::module_path",
        {}};
  }
  // Asking again for the loaded path changes nothing, so cached descriptors stay valid.
  if (module_.loaded() && path == module_path_) return {};
  std::string error;
  Module module = Module::Load(path, &error);
  if (!module.loaded()) return Error{Reason::kSetup, "cannot load the driver module " + path + ": " + error, {}};
  // A new module drops all cached descriptors, because they came from the old one.
  module_ = std::move(module);
  module_path_ = path;
  descriptors_.clear();
  return {};
}

Status Instance::Start(int32_t wanted, Model model, const HostInitFile& host_file, const std::string& port_for_driver,
                       const ::LineSettings& settings, int32_t timeout_units, const std::string& port_shown) {
  std::string error;
  // A new number is leased only when none is held, or when the caller asks for a specific number
  // other than the held one; a negative `wanted` keeps any held number.
  if (!lease_.held() || (wanted >= 0 && wanted != lease_.number())) {
    // The held lease is dropped before Take runs, rather than being replaced only once the new one
    // is taken.
    lease_ = NumberLease();
    lease_ = NumberLease::Take(wanted, &error);
    if (!lease_.held()) return Error{Reason::kSetup, error, {}};
  }
  model_ = model;
  descriptors_.clear();
  // A block as a host allocates it: nothing may rely on zeroed memory.
  std::memset(block_, 0, sizeof block_);
  // The driver never stores a line control of its own; a reopened port gets
  // what the block holds, so it keeps DTR and RTS on as the first open did.
  block()->config.line_control = KOV_DTR_ON | KOV_RTS_ON;

  // The parameters are value-initialised and strncpy copies at most size minus one, so the port
  // name always stays NUL-terminated.
  ColdStartParams params{};
  std::strncpy(params.port_name, port_for_driver.c_str(), sizeof params.port_name - 1);
  // Without a port name the driver is told to open no port at all.
  params.use_port = port_for_driver.empty() ? 0 : 1;
  params.timeout = timeout_units;
  params.settings = settings;
  CallOutcome outcome;
  // The cold start is passed as a callback to whichever init-file helper applies; `ready` reports
  // the helper's own failure, while `outcome` reports the driver's.
  const auto cold_start = [&] { outcome = Run(KOV_COLD_START, &params); };
  const bool ready = host_file.given() ? WithHostInitFile(host_file, cold_start, &error)
                                       : WithInitFile(lease_.number(), model, cold_start, &error);
  if (!ready) return Error{Reason::kSetup, error, {}};
  if (outcome.result != KOV_RESULT_OK) {
    return Error{Reason::kPortUnavailable,
                 "cannot open port " + port_shown + ": " + LastLine(outcome.log) +
                     " (check that the device exists, that no other program holds it, and the line settings)",
                 std::move(outcome.log)};
  }
  // With the host's own file the driver picks the model, so model_ is read back from the log
  // instead of being checked.
  if (host_file.given()) {
    model_ = ReportedModel(outcome.log, lease_.number());
    return {};
  }
  // Otherwise the driver must log the asked model's line for this number; if it does not, the port
  // the cold start opened is closed before the error is returned.
  if (!Logged(outcome.log, ModelLine(model, lease_.number()))) {
    Run(KOV_CLOSE_COM, nullptr);
    return Error{Reason::kSetup,
                 std::string("the driver did not take the PLC model ") + ModelName(model) +
                     " from its initialisation file (check that the module is tavro's)",
                 std::move(outcome.log)};
  }
  return {};
}

void Instance::Forget() {
  lease_ = NumberLease();
  descriptors_.clear();
}

CallOutcome Instance::Run(int32_t command, void* params) {
  // A negative number, meaning no lease, is sent as 0.
  KovRequest request{block(), command, lease_.number() < 0 ? 0 : lease_.number(), 0, params};
  CallOutcome outcome;
  // The capture and the active-instance marker are created before the call and live until it ends,
  // so the lines the driver logs during Call are the ones read back afterwards.
  LogCapture capture;
  ActiveInstance active(lease_.number());
  outcome.result = module_.Call(request);
  outcome.log = capture.lines();
  return outcome;
}

Result<AddressDescriptor> Instance::Single(const std::string& text, int32_t kind) {
  return Check(KOV_SINGLE_ADDRESS_PARSER, text, kind, 1);
}

// Only the driver's parse is cached; the area check runs on every call, including calls served
// from the cache.
Result<AddressDescriptor> Instance::Block(const std::string& text, int32_t count) {
  auto descriptor = Check(KOV_BLOCK_ADDRESS_PARSER, text, 0, count);
  if (!descriptor) return descriptor;
  if (Status within = WithinArea(*descriptor, text, count); !within) return within.error();
  return descriptor;
}

// The driver's block check looks at the start, the size and the memory gap
// only: a block that starts near the end of an area would carry the bytes of
// the next area under the asked one's name.
Status Instance::WithinArea(const AddressDescriptor& descriptor, const std::string& text, int32_t count) const {
  // Word operands count addresses in words, so their byte offset is doubled: word address 10
  // starts at byte 20.
  const bool words = KovIsWordOperand(&descriptor);
  // The area letter is the low byte of the descriptor's area field.
  const char area = static_cast<char>(descriptor.area & 0xFF);
  const int unit = words ? 2 : 1;
  const int64_t first = int64_t{descriptor.address} * unit;
  // Only byte offsets that fit 16 bits are looked up; a larger or negative one gets no stretch and
  // is refused as outside the map.
  const auto stretch =
      first >= 0 && first <= 0xFFFF ? StretchOf(model_, area, static_cast<uint16_t>(first)) : std::optional<Stretch>();
  if (!stretch) {
    return Error{Reason::kOperandRefused,
                 Upper(text) + ": lies outside the memory map of a " + ModelName(model_) + "; nothing sent",
                 {}};
  }
  // Example: words from address 10 with count 4 give first 20 and last 27; with last_byte 25 the
  // check fails and fit = (25 - 20 + 1) / 2 = 3.
  const int64_t last = first + int64_t{count} * unit - 1;
  if (last <= stretch->last_byte) return {};
  // Integer division drops a trailing half word, so only whole units are reported as fitting.
  const int64_t fit = (stretch->last_byte - first + 1) / unit;
  return Error{Reason::kOperandRefused,
               Upper(text) + ": a block of " + std::to_string(count) + (words ? " words" : " bytes") + " runs past " +
                   LastOperand(model_, *stretch, words) + ", " + LastOperandRole(model_, *stretch, words) + " (" +
                   std::to_string(fit) + " fit from " + Upper(text) + "); nothing sent",
               {}};
}

Result<AddressDescriptor> Instance::Check(int32_t command, const std::string& text, int32_t kind, int32_t count) {
  // The command is part of the key, so the same text parsed through Single and through Block is
  // cached separately.
  const auto key = std::make_tuple(command, text, kind, count);
  // Refusals are never stored, so a refused text goes to the driver again on every call.
  if (auto found = descriptors_.find(key); found != descriptors_.end()) return found->second;
  ParseRequest request{};
  // The pointer refers into `text`, which outlives the Run call below.
  request.text = text.c_str();
  request.kind = kind;
  request.count = count;
  CallOutcome outcome = Run(command, &request);
  if (outcome.result != KOV_RESULT_OK) {
    return Error{Reason::kOperandRefused, Upper(text) + ": refused by the driver: " + LastLine(outcome.log),
                 std::move(outcome.log)};
  }
  // Only accepted parses are cached.
  descriptors_.emplace(key, request.descriptor);
  return request.descriptor;
}

}  // namespace tavro::host
