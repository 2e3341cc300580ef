#include "cli/driver.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "cli/exit_codes.h"

namespace tavro::cli {
namespace {

constexpr char kLinePrefix[] = "TAVRO> ";

std::string WithoutPrefix(const std::string& line) {
  return line.rfind(kLinePrefix, 0) == 0 ? line.substr(sizeof kLinePrefix - 1) : line;
}

int32_t Shown(uint16_t raw, Form form, bool is_signed) {
  if (!is_signed || form == Form::kBit) return raw;
  if (form == Form::kByte) return static_cast<int8_t>(static_cast<uint8_t>(raw));
  return static_cast<int16_t>(raw);
}

Outcome Failed(const host::Error& error) {
  Outcome outcome;
  outcome.reason = error.reason;
  outcome.error = FailureReason(error);
  return outcome;
}

host::Point WidePoint(const Operand& operand) {
  host::Point point;
  point.operand = operand.text;
  point.type = *operand.wide_type;
  point.word_order = operand.word_order;
  return point;
}

// Runs `body` in a fresh private folder holding a copy of `file` under the
// shared name the driver looks for last (TAVRO.INT), then removes the folder.
void InFolderWithCopy(const std::string& file, const std::function<void()>& body) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(file, error)) {
    throw UsageFailure("--init " + file + ": no such file");
  }
  std::string folder = (std::filesystem::temp_directory_path() / "tavro-init.XXXXXX").string();
  if (mkdtemp(folder.data()) == nullptr) {
    throw Failure{kExitCannotRun, std::string("cannot make a private folder for --init: ") + std::strerror(errno)};
  }
  struct Remove {
    std::string folder;
    ~Remove() {
      std::error_code ignored;
      std::filesystem::remove_all(folder, ignored);
    }
  } remove{folder};
  if (!std::filesystem::copy_file(file, folder + "/TAVRO.INT", error)) {
    throw Failure{kExitCannotRun, "--init " + file + ": " + error.message()};
  }
  const std::string earlier = std::filesystem::current_path().string();
  std::filesystem::current_path(folder);
  body();
  std::filesystem::current_path(earlier);
}

}  // namespace

std::string FailureReason(const host::Error& error) {
  const auto& lines = error.log;
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (it->text.find("retry") != std::string::npos) return WithoutPrefix(it->text);
  }
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (it->text.find("ret val is") == std::string::npos) return WithoutPrefix(it->text);
  }
  if (error.reason == host::Reason::kNotOpen) return "no open port";
  return error.message;
}

host::Model HostModel(line::PlcModel model) {
  return model == line::PlcModel::kPs32 ? host::Model::kPs32 : host::Model::kPs306;
}

host::SerialSettings HostSettings(const LineSettings& settings) {
  host::SerialSettings serial;
  serial.baud = settings.baud;
  serial.data_bits = settings.data_bits & 0xFF;
  const int stop = settings.stop_bits & 0xFF;
  serial.stop_bits = stop == 0 ? host::StopBits::kOne : stop == 1 ? host::StopBits::kOneAndHalf : host::StopBits::kTwo;
  serial.parity = static_cast<host::Parity>(std::min(settings.parity & 0xFF, 4));
  return serial;
}

host::Point PointOf(const Operand& operand, bool is_signed) {
  if (operand.wide_type) return WidePoint(operand);
  host::Point point;
  point.operand = operand.text;
  switch (operand.form) {
    case Form::kBit: point.type = host::Type::kBit; break;
    case Form::kByte: point.type = is_signed ? host::Type::kInt8 : host::Type::kUInt8; break;
    case Form::kWord: point.type = is_signed ? host::Type::kInt16 : host::Type::kUInt16; break;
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

host::Status Driver::Open(const std::string& port, int32_t timeout_units, const LineSettings& settings,
                          std::optional<line::PlcModel> model) {
  host::LineConfig config;
  config.port = port;
  config.model = HostModel(model.value_or(line::PlcModel::kPs32));
  config.init_file_from_current_folder = !model.has_value();
  config.settings = HostSettings(settings);
  config.timeout = std::chrono::milliseconds(int64_t{timeout_units} * 10);
  config.number = number_;
  config.module_path = path_;
  return line_->Open(config);
}

host::Status Driver::Open(const std::string& port, int32_t timeout_units, const LineSettings& settings,
                          host::Model model) {
  return Open(port, timeout_units, settings, model == host::Model::kPs32 ? line::PlcModel::kPs32 : line::PlcModel::kPs306);
}

host::Status Driver::OpenWithInitFile(const std::string& port, int32_t timeout_units, const LineSettings& settings,
                                      const std::string& init_file) {
  host::Status status;
  bool defaulted = false;
  InFolderWithCopy(init_file, [&] {
    host::LogCapture capture;
    status = Open(port, timeout_units, settings, std::nullopt);
    for (const auto& line : capture.lines()) {
      if (line.text.find("default plc = PS32 used") != std::string::npos) defaulted = true;
    }
  });
  if (status && defaulted) {
    End();
    char entry[16];
    std::snprintf(entry, sizeof entry, "#%02d", static_cast<int>(number_));
    throw UsageFailure("--init " + init_file + ": no line names the PLC model of instance " +
                       std::to_string(number_) + " (e.g. '" + entry + " = 2' for a PS32, '" + entry +
                       " = 6' for a PS306/PS316)");
  }
  return status;
}

bool Driver::CheckAddress(Operand& operand, std::string& reason) {
  auto form = line_->Check(operand.text, operand.block ? operand.count : 0);
  if (!form) {
    reason = FailureReason(form.error());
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
  } else if (!operand.block) {
    auto value = line_->Read(operand.text, is_signed && operand.form != Form::kBit);
    if (!value) return Failed(value.error());
    outcome.values.push_back(*value);
  } else if (operand.form == Form::kWord) {
    auto words = line_->ReadWords(operand.text, operand.count);
    if (!words) return Failed(words.error());
    for (uint16_t word : *words) outcome.values.push_back(Shown(word, Form::kWord, is_signed));
  } else {
    auto bytes = line_->ReadBytes(operand.text, operand.count);
    if (!bytes) return Failed(bytes.error());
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
  outcome.values = operand.values;
  if (operand.wide_type) {
    host::Value written;
    written.number = operand.wide_number;
    if (*operand.wide_type == host::Type::kFloat) {
      const auto real = static_cast<float>(operand.wide_number);
      std::memcpy(&written.raw, &real, sizeof real);
    } else {
      written.raw = static_cast<uint32_t>(static_cast<int64_t>(operand.wide_number));
    }
    outcome.wide = written;
  }
  return outcome;
}

void Driver::End() {
  if (!ended_) line_->End();
  ended_ = true;
}

}  // namespace tavro::cli
