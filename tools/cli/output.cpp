#include "cli/output.h"

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>

namespace tavro::cli {
namespace {

// Values per text row of a block.
constexpr int32_t kBytesPerRow = 16;
constexpr int32_t kWordsPerRow = 8;

std::string CsvField(const std::string& text) {
  if (text.find_first_of(",\"\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

const char* ParityName(uint16_t code) {
  switch (code & 0xFF) {
    case 0:
      return "none";
    case 1:
      return "odd";
    case 2:
      return "even";
    case 3:
      return "mark";
    case 4:
      return "space";
    default:
      return "?";
  }
}

const char* StopBitsName(uint16_t code) {
  switch (code & 0xFF) {
    case 0:
      return "1";
    case 1:
      return "1.5";
    case 2:
      return "2";
    default:
      return "?";
  }
}

// The element of a failure that is no single operand's.
nlohmann::ordered_json FailureObject(const Failure& failure) {
  nlohmann::ordered_json object;
  object["operand"] = nullptr;
  object["value"] = nullptr;
  object["ok"] = false;
  object["error"] = failure.message;
  object["exit_code"] = failure.exit_code;
  return object;
}

// A 32-bit value: the integer, the float in its shortest exact form (NaN,
// Infinity, -Infinity for bits that hold no number), or the bits in
// hexadecimal.
std::string WideText(host::Type type, const host::Value& value, bool hex) {
  if (!hex) return host::NumberText(type, value.number);
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", value.raw);
  return text;
}

nlohmann::ordered_json WideJson(host::Type type, const host::Value& value) {
  // A float that is no number stays a string: JSON has no NaN, and a null
  // would read as a missing value next to "ok": true.
  if (type == host::Type::kFloat && !std::isfinite(value.number)) return host::NumberText(type, value.number);
  // The float's shortest text, so that 21.3 is not shown as 21.299999237060547.
  if (type == host::Type::kFloat) return std::strtod(WideText(type, value, false).c_str(), nullptr);
  if (type == host::Type::kUInt32) return static_cast<uint32_t>(value.number);
  return static_cast<int32_t>(value.number);
}

}  // namespace

std::string Seconds(int32_t timeout_units) {
  char text[32];
  std::snprintf(text, sizeof text, timeout_units % 10 == 0 ? "%.1f s" : "%.2f s", timeout_units / 100.0);
  return text;
}

std::string LineText(const LineSettings& line) {
  static const char kParity[] = "NOEMS";
  const unsigned parity = line.parity & 0xFFu;
  return std::to_string(line.baud) + " " + std::to_string(line.data_bits & 0xFFu) +
         (parity < 5 ? kParity[parity] : '?') + StopBitsName(line.stop_bits);
}

void PrintFailureDocument(const Failure& failure, std::FILE* out) {
  std::fprintf(out, "[\n  %s\n]\n", FailureObject(failure).dump().c_str());
  std::fflush(out);
}

std::string LocalClockTime(std::chrono::system_clock::time_point when) {
  return host::LocalTimeStamp(when).substr(11, 12);
}

std::string WideLabel(const Operand& operand) {
  std::string label = operand.label + " " + host::TypeName(*operand.wide_type);
  if (operand.word_order == host::WordOrder::kHighWordFirst) label += ", high word first";
  return label;
}

std::string BannerAsUtf8(const char* banner) {
  std::string text;
  for (const char* p = banner; *p != '\0'; ++p) {
    switch (static_cast<unsigned char>(*p)) {
      case 0x08:
        break;
      case 0xC9:
        text += "\u2554";
        break;
      case 0xCD:
        text += "\u2550";
        break;
      case 0xBB:
        text += "\u2557";
        break;
      case 0xBA:
        text += "\u2551";
        break;
      case 0xC8:
        text += "\u255A";
        break;
      case 0xBC:
        text += "\u255D";
        break;
      case 0x94:
        text += "\u00F6";
        break;
      default:
        if (static_cast<unsigned char>(*p) < 0x80)
          text += *p;
        else
          text += '?';
    }
  }
  while (!text.empty() && text.front() == '\n') text.erase(text.begin());
  return text;
}

Printer::Printer(const Settings& settings, std::FILE* out, Verb verb, bool rounds)
    : settings_(settings), out_(out), verb_(verb), rounds_(rounds) {}

void Printer::Begin() {
  std::lock_guard lock(mutex_);
  begun_ = true;
  if (settings_.format == OutputFormat::kJson) std::fputs("[", out_);
  if (settings_.format == OutputFormat::kCsv) {
    std::fputs(rounds_ ? "round,time,operand,offset,value,ok,error\n" : "time,operand,offset,value,ok,error\n", out_);
  }
  std::fflush(out_);
}

void Printer::End() {
  std::lock_guard lock(mutex_);
  EndLocked();
}

void Printer::EndLocked() {
  if (!begun_ || ended_) return;
  ended_ = true;
  if (settings_.format == OutputFormat::kJson) std::fputs(first_ ? "]\n" : "\n]\n", out_);
  std::fflush(out_);
}

void Printer::Fail(const Failure& failure) {
  std::lock_guard lock(mutex_);
  if (ended_ || settings_.format != OutputFormat::kJson) return;
  std::fprintf(out_, "%s\n  %s", first_ ? "" : ",", FailureObject(failure).dump().c_str());
  first_ = false;
}

void Printer::InFlight(std::span<const Operand> unreported) {
  std::lock_guard lock(mutex_);
  unreported_ = unreported;
}

void Printer::Abort() {
  // Held to the end of the process: no other output may follow.
  mutex_.lock();
  if (!begun_) {
    if (settings_.format == OutputFormat::kJson) PrintFailureDocument({kExitInterrupted, "interrupted"}, out_);
    ended_ = true;
    return;
  }
  // Every operand asked for appears, as after a first interrupt.
  for (const Operand& operand : ended_ ? std::span<const Operand>() : unreported_) {
    Outcome outcome;
    outcome.error = "interrupted";
    if (settings_.format == OutputFormat::kJson) Json(operand, outcome, std::nullopt);
    if (settings_.format == OutputFormat::kCsv) Csv(operand, outcome, std::nullopt);
    if (settings_.format == OutputFormat::kText && verb_ != Verb::kWrite) {
      Text(operand, outcome, Verb::kRead, std::nullopt);
    }
  }
  EndLocked();
  std::fflush(out_);
}

std::string Printer::Value(const Operand& operand, int32_t value) const {
  char text[16];
  if (settings_.hex && operand.form == Form::kWord) {
    std::snprintf(text, sizeof text, "0x%04X", static_cast<unsigned>(value) & 0xFFFF);
  } else if (settings_.hex && operand.form == Form::kByte) {
    std::snprintf(text, sizeof text, "0x%02X", static_cast<unsigned>(value) & 0xFF);
  } else {
    std::snprintf(text, sizeof text, "%d", value);
  }
  return text;
}

void Printer::Result(const Operand& operand, const Outcome& outcome, Verb verb, std::optional<uint64_t> round) {
  std::lock_guard lock(mutex_);
  if (ended_) return;
  switch (settings_.format) {
    case OutputFormat::kJson:
      Json(operand, outcome, round);
      break;
    case OutputFormat::kCsv:
      Csv(operand, outcome, round);
      break;
    case OutputFormat::kText:
      Text(operand, outcome, verb, round);
      break;
  }
  std::fflush(out_);
}

void Printer::Refusal(const Operand& operand, const std::string& reason) {
  Outcome outcome;
  outcome.reason = host::Reason::kOperandRefused;
  outcome.error = reason;
  if (settings_.format != OutputFormat::kText) Result(operand, outcome, Verb::kRead, std::nullopt);
}

void Printer::Json(const Operand& operand, const Outcome& outcome, std::optional<uint64_t> round) {
  nlohmann::ordered_json object;
  if (round) {
    object["round"] = *round;
    object["time"] = host::LocalTimeStamp(std::chrono::system_clock::now());
  }
  object["operand"] = operand.label;
  if (operand.wide_type) object["type"] = host::TypeName(*operand.wide_type);
  if (operand.wide_type && operand.word_order == host::WordOrder::kHighWordFirst) {
    object["word_order"] = "high word first";
  }
  const char* key = operand.block ? "values" : "value";
  if (!outcome.ok) {
    object[key] = nullptr;
  } else if (operand.wide_type && outcome.wide) {
    object[key] = WideJson(*operand.wide_type, *outcome.wide);
  } else if (operand.block) {
    object[key] = outcome.values;
  } else {
    object[key] = outcome.values.front();
  }
  object["ok"] = outcome.ok;
  object["error"] = outcome.ok ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(outcome.error);
  std::fprintf(out_, "%s\n  %s", first_ ? "" : ",", object.dump().c_str());
  first_ = false;
}

void Printer::Csv(const Operand& operand, const Outcome& outcome, std::optional<uint64_t> round) {
  const std::string stamp = host::LocalTimeStamp(std::chrono::system_clock::now());
  const std::string prefix =
      (round ? std::to_string(*round) + "," : std::string()) + stamp + "," + CsvField(operand.label) + ",";
  if (!outcome.ok) {
    std::fprintf(out_, "%s,,false,%s\n", prefix.c_str(), CsvField(outcome.error).c_str());
    return;
  }
  if (operand.wide_type && outcome.wide) {
    std::fprintf(out_, "%s0,%s,true,\n", prefix.c_str(),
                 WideText(*operand.wide_type, *outcome.wide, settings_.hex).c_str());
    return;
  }
  for (size_t i = 0; i < outcome.values.size(); ++i) {
    std::fprintf(out_, "%s%zu,%s,true,\n", prefix.c_str(), i, Value(operand, outcome.values[i]).c_str());
  }
}

void Printer::Text(const Operand& operand, const Outcome& outcome, Verb verb, std::optional<uint64_t> round) {
  if (settings_.quiet) {
    if (verb == Verb::kWrite) return;
    // A script reads the n-th line as the n-th value: a failed read keeps
    // its lines, empty (the reason goes to stderr).
    if (!outcome.ok) {
      const int32_t lines = operand.block && !operand.wide_type ? operand.count : 1;
      for (int32_t i = 0; i < lines; ++i) std::fputs("\n", out_);
      return;
    }
    if (operand.wide_type && outcome.wide) {
      std::fprintf(out_, "%s\n", WideText(*operand.wide_type, *outcome.wide, settings_.hex).c_str());
      return;
    }
    for (int32_t value : outcome.values) std::fprintf(out_, "%s\n", Value(operand, value).c_str());
    return;
  }
  if (!outcome.ok) return;  // failures go to stderr with the reason
  const std::string stamp = round ? LocalClockTime(std::chrono::system_clock::now()) + " " : std::string();
  const char* written = verb == Verb::kWrite ? " (written)" : "";
  if (operand.wide_type && outcome.wide) {
    std::fprintf(out_, "%s[%s]: %s%s\n", stamp.c_str(), WideLabel(operand).c_str(),
                 WideText(*operand.wide_type, *outcome.wide, settings_.hex).c_str(), written);
    return;
  }
  if (!operand.block) {
    std::fprintf(out_, "%s[%s]: %s%s\n", stamp.c_str(), operand.label.c_str(),
                 Value(operand, outcome.values.front()).c_str(), written);
    return;
  }
  const int32_t per_row = operand.form == Form::kWord ? kWordsPerRow : kBytesPerRow;
  const int width = operand.form == Form::kWord ? 6 : 4;
  const auto count = static_cast<int32_t>(outcome.values.size());
  for (int32_t row = 0; row < count; row += per_row) {
    const std::string offset = "+" + std::to_string(row);
    std::fprintf(out_, "%s[%s] %4s:", stamp.c_str(), operand.label.c_str(), offset.c_str());
    for (int32_t i = row; i < row + per_row && i < count; ++i) {
      std::fprintf(out_, " %*s", width, Value(operand, outcome.values[static_cast<size_t>(i)]).c_str());
    }
    std::fprintf(out_, "%s\n", written);
  }
}

void PrintInfo(const Settings& settings, const DriverInfo& info, const std::string& module_path, std::FILE* out) {
  const LineSettings& line = info.default_settings;
  const std::string banner = info.banner != nullptr ? BannerAsUtf8(info.banner) : "";
  const std::string description = info.description != nullptr ? info.description : "";
  if (settings.format == OutputFormat::kJson) {
    nlohmann::ordered_json object;
    object["module"] = module_path;
    object["description"] = description;
    object["banner"] = banner;
    object["type"] = info.type;
    object["instance_size"] = info.instance_size;
    object["default_line"] = {{"baud", line.baud},
                              {"data_bits", line.data_bits & 0xFF},
                              {"stop_bits", StopBitsName(line.stop_bits)},
                              {"parity", ParityName(line.parity)}};
    object["value_4"] = info.host_code_4;
    object["value_3"] = info.host_code_3;
    std::fprintf(out, "%s\n", object.dump(2).c_str());
    return;
  }
  if (settings.format == OutputFormat::kCsv) {
    std::fprintf(out, "module,description,type,instance_size,baud,data_bits,stop_bits,parity\n");
    std::fprintf(out, "%s,%s,%d,%d,%u,%u,%s,%s\n", CsvField(module_path).c_str(), CsvField(description).c_str(),
                 info.type, info.instance_size, line.baud, line.data_bits & 0xFFu, StopBitsName(line.stop_bits),
                 ParityName(line.parity));
    return;
  }
  std::fprintf(out, "%s\n", banner.c_str());
  std::fprintf(out, "module:        %s\n", module_path.c_str());
  std::fprintf(out, "description:   %s\n", description.c_str());
  std::fprintf(out, "driver type:   %d\n", info.type);
  std::fprintf(out, "instance size: %d bytes\n", info.instance_size);
  std::fprintf(out, "default line:  %u baud, %u data bits, %s stop bits, parity %s\n", line.baud,
               line.data_bits & 0xFFu, StopBitsName(line.stop_bits), ParityName(line.parity));
}

}  // namespace tavro::cli
