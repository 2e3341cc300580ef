#include "cli/driver.h"

#include <tavro/log_texts.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "cli/exit_codes.h"
#include "cli/serial_settings.h"

namespace tavro::cli {
namespace {

int32_t Shown(uint16_t raw, Form form, bool is_signed) {
  if (!is_signed || form == Form::kBit) return raw;
  if (form == Form::kByte) return static_cast<int8_t>(static_cast<uint8_t>(raw));
  return static_cast<int16_t>(raw);
}

Outcome Failed(const host::Error& error) {
  Outcome outcome;
  outcome.reason = error.reason;
  outcome.error = FailureReason(error);
  outcome.attempts = error.attempts;
  return outcome;
}

host::Point WidePoint(const Operand& operand) {
  host::Point point;
  point.operand = operand.text;
  point.type = *operand.wide_type;
  point.word_order = operand.word_order;
  return point;
}

}  // namespace

std::string FailureReason(const host::Error& error) {
  const auto& lines = error.log;
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (it->text.find(KOV_TEXT_RETRY) != std::string::npos) return host::WithoutPrefix(it->text);
  }
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (it->text.find(KOV_TEXT_RESULT) == std::string::npos) return host::WithoutPrefix(it->text);
  }
  if (error.reason == host::Reason::kNotOpen) return "no open port";
  return error.message;
}

int FailedAttempts(const Outcome& outcome) { return outcome.ok ? std::max(outcome.attempts - 1, 0) : outcome.attempts; }

host::Point PointOf(const Operand& operand, bool is_signed) {
  if (operand.wide_type) return WidePoint(operand);
  host::Point point;
  point.operand = operand.text;
  switch (operand.form) {
    case Form::kBit:
      point.type = host::Type::kBit;
      break;
    case Form::kByte:
      point.type = is_signed ? host::Type::kInt8 : host::Type::kUInt8;
      break;
    case Form::kWord:
      point.type = is_signed ? host::Type::kInt16 : host::Type::kUInt16;
      break;
  }
  return point;
}

Driver Driver::Load(const std::string& explicit_path, int32_t number) {
  std::string path = explicit_path.empty() ? host::DefaultModulePath() : explicit_path;
  if (path.empty()) {
    std::string list;
    for (const auto& candidate : host::ModuleCandidates()) list += (list.empty() ? "" : ", ") + candidate;
    throw Failure{kExitCannotRun, "cannot find the driver module (looked for " + list + "; use --module PATH)"};
  }
  Driver driver;
  std::string error;
  driver.module_ = host::Module::Load(path, &error);
  if (!driver.module_.loaded()) throw Failure{kExitCannotRun, "cannot load " + path + ": " + error};
  driver.path_ = path;
  driver.number_ = number;
  return driver;
}

DriverInfo Driver::Info() const {
  DriverInfo info{};
  KovRequest request{nullptr, KOV_GET_KOV_INFO, number_, 0, &info};
  module_.Call(request);
  return info;
}

host::LineConfig Driver::ConfigFor(const std::string& port, int32_t timeout_units, const LineSettings& settings) const {
  host::LineConfig config;
  config.port = port;
  config.settings = HostSettings(settings);
  config.timeout = std::chrono::milliseconds(int64_t{timeout_units} * 10);
  config.number = number_;
  config.module_path = path_;
  return config;
}

host::Status Driver::Open(const std::string& port, int32_t timeout_units, const LineSettings& settings,
                          host::Model model) {
  host::LineConfig config = ConfigFor(port, timeout_units, settings);
  config.model = model;
  return line_->Open(config);
}

host::Status Driver::OpenWithInitFile(const std::string& port, int32_t timeout_units, const LineSettings& settings,
                                      const std::string& init_file) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(init_file, error)) {
    throw UsageFailure("--init " + init_file + ": no such file");
  }
  host::LineConfig config = ConfigFor(port, timeout_units, settings);
  config.init_file = init_file;
  host::LogCapture capture;
  const host::Status status = line_->Open(config);
  bool defaulted = false;
  for (const auto& line : capture.lines()) {
    if (line.text == KOV_TEXT_DEFAULT_MODEL) defaulted = true;
  }
  if (status && defaulted) {
    End();
    char entry[16];
    std::snprintf(entry, sizeof entry, "#%02d", static_cast<int>(number_));
    std::string examples;
    for (const host::ModelRow& row : host::kModelTable) {
      examples += std::string(examples.empty() ? "" : ", ") + "'" + entry + " = " + std::to_string(row.init_file_type) +
                  "' for a " + std::string(row.name);
    }
    throw UsageFailure("--init " + init_file + ": no line names the PLC model of instance " + std::to_string(number_) +
                       " (e.g. " + examples + ")");
  }
  return status;
}

bool Driver::CheckAddress(Operand& operand, std::string& reason) {
  auto form = line_->Check(operand.text, operand.block ? operand.count : 0);
  if (!form) {
    const host::Error& error = form.error();
    if (!error.log.empty()) {
      reason = "refused by the driver: " + FailureReason(error);
      return false;
    }
    // The library's own refusals name the operand first.
    const std::string named = host::Upper(operand.text) + ": ";
    reason = "refused: " + (error.message.rfind(named, 0) == 0 ? error.message.substr(named.size()) : error.message);
    return false;
  }
  // The driver's word is final: a text classed by its letters must agree with it.
  operand.form = *form == host::Form::kWord ? Form::kWord : *form == host::Form::kByte ? Form::kByte : Form::kBit;
  return true;
}

Outcome Driver::Read(const Operand& operand, bool is_signed) {
  Outcome outcome;
  if (operand.wide_type) {
    auto value = line_->Read(WidePoint(operand));
    if (!value) return Failed(value.error());
    outcome.wide = *value;
    outcome.attempts = value.attempts();
  } else if (!operand.block) {
    const bool signed_value = is_signed && operand.form != Form::kBit;
    auto value = line_->Read(operand.text, signed_value ? host::Signedness::kSigned : host::Signedness::kUnsigned);
    if (!value) return Failed(value.error());
    outcome.values.push_back(*value);
    outcome.attempts = value.attempts();
  } else if (operand.form == Form::kWord) {
    auto words = line_->ReadWords(operand.text, operand.count);
    if (!words) return Failed(words.error());
    outcome.attempts = words.attempts();
    for (uint16_t word : *words) outcome.values.push_back(Shown(word, Form::kWord, is_signed));
  } else {
    auto bytes = line_->ReadBytes(operand.text, operand.count);
    if (!bytes) return Failed(bytes.error());
    outcome.attempts = bytes.attempts();
    for (uint8_t byte : *bytes) outcome.values.push_back(Shown(byte, Form::kByte, is_signed));
  }
  outcome.ok = true;
  return outcome;
}

Outcome Driver::Write(const Operand& operand) {
  host::Status status;
  if (operand.wide_type) {
    status = line_->Write(WidePoint(operand), operand.wide_number);
  } else if (!operand.block) {
    status = line_->Write(operand.text, operand.values.front());
  } else if (operand.form == Form::kWord) {
    std::vector<uint16_t> words;
    for (int32_t value : operand.values) words.push_back(static_cast<uint16_t>(value));
    status = line_->WriteWords(operand.text, words);
  } else {
    std::vector<uint8_t> bytes;
    for (int32_t value : operand.values) bytes.push_back(static_cast<uint8_t>(value));
    status = line_->WriteBytes(operand.text, bytes);
  }
  if (!status) return Failed(status.error());
  Outcome outcome;
  outcome.ok = true;
  outcome.attempts = status.attempts();
  outcome.values = operand.values;
  if (operand.wide_type) {
    outcome.wide = host::WrittenValue(WidePoint(operand), operand.wide_number);
  }
  return outcome;
}

void Driver::End() {
  // At the end of the command: a port that failed to close is closed by the
  // process's end anyway, and the command's outcome is already told.
  if (!ended_) (void)line_->End();
  ended_ = true;
}

}  // namespace tavro::cli
