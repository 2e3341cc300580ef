// palvex.exe: a stand-in for the Windows host PALVEX. It provides `err` (the
// shared host logging service), loads tavro.dll with LoadLibraryA, and runs
// the session its command line spells out, one step after another, through
// KovMain only. In the PALVEX.EXE form the program itself exports err; in the
// PALVEX.DLL form (palvex_loader.exe) it loads palvex.dll, which does, first.
#include <windows.h>

#include <tavro/kov.h>

#include <cctype>
#include <cstdarg>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <tavro/host.hpp>
#include "host_module.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitStepFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNoModule = 3;
constexpr int kInstances = 4;

const char kUsage[] =
    "usage: palvex [options] STEP...\n"
    "options:\n"
    "  -p PORT     port to open at coldstart (default COM1)\n"
    "  -b BAUD     bit rate (default 9600)\n"
    "  -d BITS     data bits (default 8)\n"
    "  -s CODE     stop bits: 0 one, 1 one and a half, 2 two (default 2)\n"
    "  -P PARITY   none, odd, even, mark, space or the code 0-4 (default none)\n"
    "  -o UNITS    read time-out in 10 ms units (default 100)\n"
    "  -n NUMBER   instance number of the first instance (default 0)\n"
    "  -m FILE     the driver module (default tavro.dll beside palvex.exe)\n"
    "  -t          time stamps on the driver's log lines\n"
    "  -q          do not show the driver's log lines\n"
    "steps:\n"
    "  info                         GetKovInfo\n"
    "  coldstart | coldstart-noport ColdStart with the options (or without a port)\n"
    "  warmstart | closecom | reopencom | endkov\n"
    "  change PORT[,UNITS[,BAUD,BITS,STOP,PARITY]]   ChangeKovParams\n"
    "  instance K                   go on with instance block K (0-3), number -n plus K\n"
    "  parse OPERAND[:COUNT]        the address parser alone\n"
    "  read OPERAND[:COUNT]         e.g. read MW12, read M3.4, read MB0.0:16\n"
    "  write OPERAND[:COUNT]=VALUE[,VALUE...]   e.g. write MW12=0x1234\n"
    "example: palvex -p COM5 coldstart read MW12 write MW12=4660 endkov\n";

struct Options {
  std::string port = "COM1";
  LineSettings settings{9600, 8, 2, 0};
  int32_t timeout = 100;
  int32_t number = 0;
  std::string module;
  bool timestamps = false;
  bool quiet = false;
};

struct Instance {
  alignas(8) unsigned char block[KOV_INSTANCE_SIZE];
};

// One data point as a host keeps it: the text, and the descriptor the parser
// wrote.
struct Operand {
  std::string text;
  int32_t count = 0;  // 0: a single data point
  AddressDescriptor descriptor{};
};

bool ParseInteger(const std::string& text, long min, long max, long& value) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const long parsed = std::strtol(text.c_str(), &end, 0);
  if (errno != 0 || end == text.c_str() || *end != '\0' || parsed < min || parsed > max) return false;
  value = parsed;
  return true;
}

bool ParseU16(const std::string& text, uint16_t& value) {
  long parsed = 0;
  if (!ParseInteger(text, 0, 65535, parsed)) return false;
  value = static_cast<uint16_t>(parsed);
  return true;
}

bool ParseI32(const std::string& text, int32_t& value) {
  long parsed = 0;
  if (!ParseInteger(text, INT32_MIN, INT32_MAX, parsed)) return false;
  value = static_cast<int32_t>(parsed);
  return true;
}

bool ParseParity(const std::string& text, uint16_t& code) {
  static const char* const kNames[] = {"none", "odd", "even", "mark", "space"};
  for (uint16_t i = 0; i < 5; ++i) {
    if (text == kNames[i]) {
      code = i;
      return true;
    }
  }
  return ParseU16(text, code);
}

bool CopyPortName(const std::string& name, char (&field)[KOV_PORT_NAME_SIZE]) {
  if (name.size() >= KOV_PORT_NAME_SIZE) return false;
  std::memset(field, 0, sizeof field);
  std::memcpy(field, name.data(), name.size());
  return true;
}

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

// A host configures a data point's kind; here a bit operand is digital and
// every other one a plain value.
int32_t KindOf(const std::string& text) {
  const bool has_dot = text.find('.') != std::string::npos;
  const bool byte_form = text.size() > 1 && std::toupper(static_cast<unsigned char>(text[1])) == 'B';
  return has_dot && !byte_form ? KOV_KIND_DIGITAL : 0;
}

void Print(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Print(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::fflush(stdout);
}

class Session {
 public:
  Session(KovMainFunction kov_main, const Options& options) : kov_main_(kov_main), options_(options) {
    std::memset(instances_, 0, sizeof instances_);
  }

  // Runs the steps in order; a step that fails does not stop the session,
  // as a host goes on with its next data point.
  int Run(const std::vector<std::string>& steps) {
    bool all_ok = true;
    for (size_t i = 0; i < steps.size(); ++i) {
      const std::string& step = steps[i];
      const bool takes_argument =
          step == "read" || step == "write" || step == "parse" || step == "change" || step == "instance";
      std::string argument;
      if (takes_argument) {
        if (i + 1 >= steps.size()) {
          std::fprintf(stderr, "palvex: %s needs an argument\n", step.c_str());
          return kExitUsage;
        }
        argument = steps[++i];
      }
      int32_t result = 0;
      if (!RunStep(step, argument, result)) return kExitUsage;
      if (result != KOV_RESULT_OK) all_ok = false;
    }
    return all_ok ? kExitOk : kExitStepFailed;
  }

 private:
  DriverInstance* Current() { return reinterpret_cast<DriverInstance*>(instances_[current_].block); }

  int32_t Kov(int32_t command, void* params) {
    KovRequest request{};
    request.instance = Current();
    request.command = command;
    request.number = options_.number + current_;
    request.params = params;
    return kov_main_(&request);
  }

  bool RunStep(const std::string& step, const std::string& argument, int32_t& result) {
    if (step == "info") return Info(result);
    if (step == "coldstart" || step == "coldstart-noport") return ColdStart(step == "coldstart", result);
    if (step == "warmstart") return Simple(KOV_WARM_START, "WarmStart", result);
    if (step == "closecom") return Simple(KOV_CLOSE_COM, "CloseCom", result);
    if (step == "reopencom") return Simple(KOV_RE_OPEN_COM, "ReOpenCom", result);
    if (step == "endkov") return Simple(KOV_END_KOV, "EndKov", result);
    if (step == "change") return Change(argument, result);
    if (step == "instance") return SelectInstance(argument);
    if (step == "parse") return Parse(argument, result);
    if (step == "read") return Read(argument, result);
    if (step == "write") return Write(argument, result);
    std::fprintf(stderr, "palvex: unknown step '%s'\n%s", step.c_str(), kUsage);
    return false;
  }

  bool Info(int32_t& result) {
    DriverInfo info{};
    result = Kov(KOV_GET_KOV_INFO, &info);
    Print("GetKovInfo = %d", static_cast<int>(result));
    if (result == KOV_RESULT_OK && info.description != nullptr && info.banner != nullptr) {
      Print("; type %d; description \"%s\"; instance size %d; defaults %u %u %u %u; banner %u bytes",
            static_cast<int>(info.type), info.description, static_cast<int>(info.instance_size),
            info.default_settings.baud, info.default_settings.data_bits, info.default_settings.stop_bits,
            info.default_settings.parity, static_cast<unsigned>(std::strlen(info.banner)));
    }
    Print("\n");
    return true;
  }

  bool ColdStart(bool use_port, int32_t& result) {
    ColdStartParams params{};
    if (!CopyPortName(options_.port, params.port_name)) {
      std::fprintf(stderr, "palvex: port name '%s' is longer than 11 characters\n", options_.port.c_str());
      return false;
    }
    params.use_port = use_port ? 1 : 0;
    params.timeout = options_.timeout;
    params.settings = options_.settings;
    result = Kov(KOV_COLD_START, &params);
    Print("ColdStart = %d\n", static_cast<int>(result));
    return true;
  }

  bool Simple(int32_t command, const char* name, int32_t& result) {
    result = Kov(command, nullptr);
    Print("%s = %d\n", name, static_cast<int>(result));
    return true;
  }

  bool Change(const std::string& argument, int32_t& result) {
    const std::vector<std::string> fields = Split(argument, ',');
    ChangeParams params{};
    params.timeout = 0;  // keep the current one
    bool ok = CopyPortName(fields[0], params.port_name);
    if (fields.size() >= 2) ok = ok && ParseI32(fields[1], params.timeout);
    if (fields.size() == 6) {
      ok = ok && ParseU16(fields[2], params.settings.baud) && ParseU16(fields[3], params.settings.data_bits) &&
           ParseU16(fields[4], params.settings.stop_bits) && ParseParity(fields[5], params.settings.parity);
    } else if (fields.size() > 2) {
      ok = false;
    }
    if (!ok) {
      std::fprintf(stderr, "palvex: change wants PORT[,UNITS[,BAUD,BITS,STOP,PARITY]], not '%s'\n", argument.c_str());
      return false;
    }
    result = Kov(KOV_CHANGE_KOV_PARAMS, &params);
    Print("ChangeKovParams = %d\n", static_cast<int>(result));
    return true;
  }

  bool SelectInstance(const std::string& argument) {
    long index = 0;
    if (!ParseInteger(argument, 0, kInstances - 1, index)) {
      std::fprintf(stderr, "palvex: instance wants 0 to %d, not '%s'\n", kInstances - 1, argument.c_str());
      return false;
    }
    current_ = static_cast<int32_t>(index);
    return true;
  }

  // "MW12" or "MB0.0:16"; false for a malformed count.
  static bool SplitOperand(const std::string& text, Operand& operand) {
    const size_t colon = text.find(':');
    operand.text = text.substr(0, colon);
    operand.count = 0;
    if (colon == std::string::npos) return !operand.text.empty();
    long count = 0;
    if (!ParseInteger(text.substr(colon + 1), 1, 1000, count)) return false;
    operand.count = static_cast<int32_t>(count);
    return !operand.text.empty();
  }

  // Runs the parser a host runs when it configures the data point. Prints
  // its line when `show` or when it refuses the operand.
  bool RunParser(Operand& operand, bool show, int32_t& result) {
    ParseRequest request{};
    request.text = operand.text.c_str();
    request.kind = KindOf(operand.text);
    request.count = operand.count;
    const bool block = operand.count > 0;
    result = Kov(block ? KOV_BLOCK_ADDRESS_PARSER : KOV_SINGLE_ADDRESS_PARSER, &request);
    operand.descriptor = request.descriptor;
    if (show || result != KOV_RESULT_OK) {
      if (block) {
        Print("BlockAddressParser %s:%d = %d", operand.text.c_str(), static_cast<int>(operand.count),
              static_cast<int>(result));
      } else {
        Print("SingleAddressParser %s = %d", operand.text.c_str(), static_cast<int>(result));
      }
      if (result == KOV_RESULT_OK) {
        const AddressDescriptor& d = request.descriptor;
        Print("; area 0x%04X address %d bit %d width %d", static_cast<unsigned>(d.area), static_cast<int>(d.address),
              static_cast<int>(d.bit), static_cast<int>(d.width));
      }
      Print("\n");
    }
    return result == KOV_RESULT_OK;
  }

  bool Parse(const std::string& argument, int32_t& result) {
    Operand operand;
    if (!SplitOperand(argument, operand)) return BadOperand(argument);
    RunParser(operand, true, result);
    return true;
  }

  static bool BadOperand(const std::string& argument) {
    std::fprintf(stderr, "palvex: malformed operand '%s'\n", argument.c_str());
    return false;
  }

  IoRequest Request(Operand& operand, void* data) {
    IoRequest request{};
    request.text = operand.text.c_str();
    request.descriptor = operand.descriptor;
    request.kind = KindOf(operand.text);
    request.count = operand.count > 0 ? operand.count : 1;
    request.data = data;
    return request;
  }

  bool Read(const std::string& argument, int32_t& result) {
    Operand operand;
    if (!SplitOperand(argument, operand)) return BadOperand(argument);
    if (!RunParser(operand, false, result)) return true;
    if (operand.count == 0) {
      uint16_t value[2] = {0, 0};
      IoRequest request = Request(operand, value);
      result = Kov(KOV_SINGLE_READ, &request);
      Print("SingleRead %s = %d", operand.text.c_str(), static_cast<int>(result));
      if (result == KOV_RESULT_OK) Print("; value %u (0x%04X)", value[1], value[1]);
      Print("\n");
      return true;
    }
    const bool words = KovIsWordOperand(&operand.descriptor);
    std::vector<uint16_t> word_values(words ? static_cast<size_t>(operand.count) : 0);
    std::vector<uint8_t> byte_values(words ? 0 : static_cast<size_t>(operand.count));
    IoRequest request =
        Request(operand, words ? static_cast<void*>(word_values.data()) : static_cast<void*>(byte_values.data()));
    result = Kov(KOV_BLOCK_READ, &request);
    Print("BlockRead %s:%d = %d", operand.text.c_str(), static_cast<int>(operand.count), static_cast<int>(result));
    if (result == KOV_RESULT_OK) {
      Print(";");
      for (int32_t i = 0; i < operand.count; ++i) {
        Print(" %u", words ? unsigned{word_values[i]} : unsigned{byte_values[i]});
      }
    }
    Print("\n");
    return true;
  }

  bool Write(const std::string& argument, int32_t& result) {
    const size_t equals = argument.find('=');
    Operand operand;
    if (equals == std::string::npos || !SplitOperand(argument.substr(0, equals), operand)) {
      return BadOperand(argument);
    }
    const std::vector<std::string> texts = Split(argument.substr(equals + 1), ',');
    const size_t wanted = operand.count > 0 ? static_cast<size_t>(operand.count) : 1;
    std::vector<long> values;
    for (const std::string& text : texts) {
      long value = 0;
      if (!ParseInteger(text, -32768, 65535, value)) {
        std::fprintf(stderr, "palvex: malformed value '%s' in '%s'\n", text.c_str(), argument.c_str());
        return false;
      }
      values.push_back(value);
    }
    if (values.size() != wanted) {
      std::fprintf(stderr, "palvex: '%s' needs %u values\n", argument.c_str(), static_cast<unsigned>(wanted));
      return false;
    }
    if (!RunParser(operand, false, result)) return true;
    if (operand.count == 0) {
      uint16_t value[2] = {0, static_cast<uint16_t>(values[0])};
      IoRequest request = Request(operand, value);
      result = Kov(KOV_SINGLE_WRITE, &request);
      Print("SingleWrite %s = %d\n", argument.c_str(), static_cast<int>(result));
      return true;
    }
    const bool words = KovIsWordOperand(&operand.descriptor);
    std::vector<uint16_t> word_values;
    std::vector<uint8_t> byte_values;
    for (long value : values) {
      word_values.push_back(static_cast<uint16_t>(value));
      byte_values.push_back(static_cast<uint8_t>(value));
    }
    IoRequest request =
        Request(operand, words ? static_cast<void*>(word_values.data()) : static_cast<void*>(byte_values.data()));
    result = Kov(KOV_BLOCK_WRITE, &request);
    Print("BlockWrite %s = %d\n", argument.c_str(), static_cast<int>(result));
    return true;
  }

  KovMainFunction kov_main_;
  const Options& options_;
  Instance instances_[kInstances];
  int32_t current_ = 0;
};

// Options first, then the steps.
bool ParseOptions(int argc, char** argv, Options& options, std::vector<std::string>& steps) {
  int i = 1;
  for (; i < argc && argv[i][0] == '-' && argv[i][1] != '\0'; ++i) {
    const std::string option = argv[i];
    if (option == "-t") {
      options.timestamps = true;
      continue;
    }
    if (option == "-q") {
      options.quiet = true;
      continue;
    }
    if (option == "-h" || option == "--help") {
      std::fputs(kUsage, stdout);
      std::exit(kExitOk);
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "palvex: %s needs a value\n", option.c_str());
      return false;
    }
    const std::string value = argv[++i];
    bool ok = true;
    if (option == "-p") {
      options.port = value;
      ok = value.size() < KOV_PORT_NAME_SIZE;
    } else if (option == "-b") {
      ok = ParseU16(value, options.settings.baud);
    } else if (option == "-d") {
      ok = ParseU16(value, options.settings.data_bits);
    } else if (option == "-s") {
      ok = ParseU16(value, options.settings.stop_bits);
    } else if (option == "-P") {
      ok = ParseParity(value, options.settings.parity);
    } else if (option == "-o") {
      ok = ParseI32(value, options.timeout);
    } else if (option == "-n") {
      ok = ParseI32(value, options.number);
    } else if (option == "-m") {
      options.module = value;
    } else {
      std::fprintf(stderr, "palvex: unknown option %s\n", option.c_str());
      return false;
    }
    if (!ok) {
      std::fprintf(stderr, "palvex: bad value '%s' for %s\n", value.c_str(), option.c_str());
      return false;
    }
  }
  for (; i < argc; ++i) steps.emplace_back(argv[i]);
  if (steps.empty()) {
    std::fputs("palvex: no steps given\n", stderr);
    return false;
  }
  return true;
}

}  // namespace

std::string BesideThisProgram(const char* file) {
  char path[MAX_PATH];
  const DWORD length = ::GetModuleFileNameA(nullptr, path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return file;
  std::string text(path, length);
  const size_t slash = text.find_last_of("\\/");
  return (slash == std::string::npos ? std::string() : text.substr(0, slash + 1)) + file;
}

int main(int argc, char** argv) {
  Options options;
  std::vector<std::string> steps;
  if (!ParseOptions(argc, argv, options, steps)) {
    std::fputs(kUsage, stderr);
    return kExitUsage;
  }

  tavro::host::LogOptions log;
  log.stream = options.quiet ? nullptr : stdout;
  log.timestamps = options.timestamps;
  if (!StartHostLog(log)) return kExitNoModule;

  const std::string path = options.module.empty() ? BesideThisProgram("tavro.dll") : options.module;
  const HMODULE module = ::LoadLibraryA(path.c_str());
  if (module == nullptr) {
    std::fprintf(stderr, "palvex: cannot load %s (error %lu)\n", path.c_str(), ::GetLastError());
    return kExitNoModule;
  }
  const auto kov_main =
      reinterpret_cast<KovMainFunction>(reinterpret_cast<void (*)()>(::GetProcAddress(module, "KovMain")));
  if (kov_main == nullptr) {
    std::fprintf(stderr, "palvex: no KovMain in %s\n", path.c_str());
    ::FreeLibrary(module);
    return kExitNoModule;
  }
  Session session(kov_main, options);
  const int code = session.Run(steps);
  ::FreeLibrary(module);
  return code;
}
