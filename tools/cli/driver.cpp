#include "cli/driver.h"

#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "cli/exit_codes.h"
#include "host/host_log.h"

#ifndef TAVRO_INSTALLED_MODULE
#define TAVRO_INSTALLED_MODULE "/usr/local/lib/libtavro.so"
#endif
#ifndef TAVRO_MODULE_FROM_BINDIR
#define TAVRO_MODULE_FROM_BINDIR "../lib/libtavro.so"
#endif

namespace tavro::cli {
namespace {

constexpr char kModuleFile[] = "libtavro.so";
constexpr char kLinePrefix[] = "TAVRO> ";

std::string ExecutableFolder() {
  char path[4096];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return {};
  std::string text(path, static_cast<size_t>(length));
  return text.substr(0, text.rfind('/') + 1);
}

std::string WithoutPrefix(const std::string& line) {
  return line.rfind(kLinePrefix, 0) == 0 ? line.substr(sizeof kLinePrefix - 1) : line;
}

// The line that says why a data command failed: the last one naming an
// attempt, else the last one before the command's own result line.
std::string FailureReason(const std::vector<host::LogLine>& lines, int32_t result) {
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (it->text.find("retry") != std::string::npos) return WithoutPrefix(it->text);
  }
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (it->text.find("ret val is") == std::string::npos) return WithoutPrefix(it->text);
  }
  if (result == KOV_RESULT_REFUSED) return "no open port";
  return "result " + std::to_string(result);
}

uint16_t ValueWord(const uint8_t* buffer) {
  uint16_t value;
  std::memcpy(&value, buffer + 2, sizeof value);
  return value;
}

int32_t Shown(uint16_t raw, Form form, bool is_signed) {
  if (!is_signed || form == Form::kBit) return raw;
  if (form == Form::kByte) return static_cast<int8_t>(static_cast<uint8_t>(raw));
  return static_cast<int16_t>(raw);
}

}  // namespace

std::vector<std::string> ModuleCandidates() {
  const std::string folder = ExecutableFolder();
  std::vector<std::string> candidates;
  if (!folder.empty()) {
    candidates.push_back(folder + kModuleFile);
    candidates.push_back(std::filesystem::path(folder + TAVRO_MODULE_FROM_BINDIR).lexically_normal().string());
  }
  candidates.push_back(TAVRO_INSTALLED_MODULE);
  return candidates;
}

int32_t KindOf(const Operand& operand, bool is_signed) {
  if (operand.form == Form::kBit) return KOV_KIND_DIGITAL;
  return is_signed ? KOV_KIND_SIGNED_BYTE : 0;
}

Driver Driver::Load(const std::string& explicit_path, int32_t number) {
  std::vector<std::string> tried;
  if (!explicit_path.empty()) {
    tried.push_back(explicit_path);
  } else {
    for (const auto& candidate : ModuleCandidates()) {
      if (access(candidate.c_str(), F_OK) == 0) {
        tried.push_back(candidate);
        break;
      }
    }
  }
  if (tried.empty()) {
    std::string list;
    for (const auto& candidate : ModuleCandidates()) list += (list.empty() ? "" : ", ") + candidate;
    throw Failure{kExitCannotRun, "cannot find the driver module (looked for " + list + "; use --module PATH)"};
  }
  Driver driver;
  std::string error;
  driver.module_ = host::Module::Load(tried.front(), &error);
  if (!driver.module_.loaded()) throw Failure{kExitCannotRun, "cannot load " + tried.front() + ": " + error};
  driver.path_ = tried.front();
  driver.number_ = number;
  return driver;
}

int32_t Driver::Call(int32_t command, void* params) {
  KovRequest request{reinterpret_cast<DriverInstance*>(block_), command, number_, 0, params};
  return module_.Call(request);
}

DriverInfo Driver::Info() const {
  DriverInfo info{};
  KovRequest request{nullptr, KOV_GET_KOV_INFO, number_, 0, &info};
  module_.Call(request);
  return info;
}

int32_t Driver::ColdStart(const std::string& port_name, int32_t timeout_units, const LineSettings& settings) {
  ColdStartParams params{};
  std::strncpy(params.port_name, port_name.c_str(), sizeof params.port_name - 1);
  params.use_port = 1;
  params.timeout = timeout_units;
  params.settings = settings;
  started_ = true;
  return Call(KOV_COLD_START, &params);
}

int32_t Driver::CheckAddress(Operand& operand, bool is_signed, std::string& reason) {
  ParseRequest request{};
  request.text = operand.text.c_str();
  request.kind = KindOf(operand, is_signed);
  request.count = operand.count;
  host::LogCapture capture;
  const int32_t result = Call(operand.block ? KOV_BLOCK_ADDRESS_PARSER : KOV_SINGLE_ADDRESS_PARSER, &request);
  if (result != KOV_RESULT_OK) {
    reason = capture.lines().empty() ? "refused" : WithoutPrefix(capture.lines().back().text);
    return result;
  }
  operand.descriptor = request.descriptor;
  // The driver's word is final: a text classed by its letters must agree with it.
  operand.form = request.descriptor.width == 16 ? Form::kWord
                 : request.descriptor.bit == -1 ? Form::kByte
                                                : Form::kBit;
  return result;
}

// A single value travels in the second word of its buffer; a block from offset 0.
std::vector<uint8_t> Driver::ValueBuffer(const Operand& operand) {
  return std::vector<uint8_t>(static_cast<size_t>(operand.block ? DataBytes(operand) : 4));
}

// One data command on `buffer`, with the driver's reason when it fails.
Outcome Driver::Transfer(int32_t command, const Operand& operand, bool is_signed, std::vector<uint8_t>& buffer) {
  IoRequest io{};
  io.text = operand.text.c_str();
  io.descriptor = operand.descriptor;
  io.kind = KindOf(operand, is_signed);
  io.count = operand.count;
  io.data = buffer.data();
  if (on_command_) on_command_();
  host::LogCapture capture;
  Outcome outcome;
  outcome.result = Call(command, &io);
  if (outcome.result != KOV_RESULT_OK) {
    outcome.error = FailureReason(capture.lines(), outcome.result);
    return outcome;
  }
  outcome.ok = true;
  return outcome;
}

Outcome Driver::Read(const Operand& operand, bool is_signed) {
  std::vector<uint8_t> buffer = ValueBuffer(operand);
  Outcome outcome = Transfer(operand.block ? KOV_BLOCK_READ : KOV_SINGLE_READ, operand, is_signed, buffer);
  if (!outcome.ok) return outcome;
  if (!operand.block) {
    outcome.values.push_back(Shown(ValueWord(buffer.data()), operand.form, is_signed));
  } else if (operand.form == Form::kWord) {
    for (int32_t i = 0; i < operand.count; ++i) {
      uint16_t word;
      std::memcpy(&word, buffer.data() + 2 * i, sizeof word);
      outcome.values.push_back(Shown(word, Form::kWord, is_signed));
    }
  } else {
    for (uint8_t byte : buffer) outcome.values.push_back(Shown(byte, Form::kByte, is_signed));
  }
  return outcome;
}

Outcome Driver::Write(const Operand& operand) {
  std::vector<uint8_t> buffer = ValueBuffer(operand);
  if (!operand.block) {
    const auto word = static_cast<uint16_t>(operand.values.front());
    std::memcpy(buffer.data() + 2, &word, sizeof word);
  } else if (operand.form == Form::kWord) {
    for (int32_t i = 0; i < operand.count; ++i) {
      const auto word = static_cast<uint16_t>(operand.values[static_cast<size_t>(i)]);
      std::memcpy(buffer.data() + 2 * i, &word, sizeof word);
    }
  } else {
    for (int32_t i = 0; i < operand.count; ++i) {
      buffer[static_cast<size_t>(i)] = static_cast<uint8_t>(operand.values[static_cast<size_t>(i)]);
    }
  }
  Outcome outcome = Transfer(operand.block ? KOV_BLOCK_WRITE : KOV_SINGLE_WRITE, operand, false, buffer);
  if (outcome.ok) outcome.values = operand.values;
  return outcome;
}

void Driver::End() {
  if (!started_) return;
  started_ = false;
  Call(KOV_END_KOV, nullptr);
}

}  // namespace tavro::cli
