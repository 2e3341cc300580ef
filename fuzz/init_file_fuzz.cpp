// The initialisation-file reader through ColdStart: any file contents under
// any of the three names the driver tries, for any instance number. The
// instance starts without a port (use_port 0), in a private folder.
//
// Input: byte 0 picks the file name (0: the number in two digits at least,
// 1: the plain number, 2: the shared file), bytes 1-4 are the instance number
// (little-endian); the rest is the file, byte for byte.
#include <tavro/kov.h>

#include <unistd.h>

#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_log.h"
#include "guarded.h"

namespace {

using tavro::fuzz::CheckGuards;
using tavro::fuzz::Guarded;

// Byte 0 picks the file name and bytes 1 to 4 hold the instance number; the file contents start at
// offset 5.
constexpr size_t kHeaderSize = 5;
// Passed in ColdStartParams and expected afterwards in the instance's timeout.
constexpr int32_t kTimeout = 37;

struct alignas(16) InstanceBytes {
  uint8_t bytes[KOV_INSTANCE_SIZE];
};

// The choice is taken modulo 3, so 3 acts like 0. The number 7 gives "TAVRO07.INT" or
// "TAVRO7.INT", and a negative number is printed unsigned, so -1 gives "TAVRO4294967295.INT".
std::string FileName(uint8_t choice, uint32_t number) {
  char name[32];
  switch (choice % 3) {
    case 0:
      std::snprintf(name, sizeof name, "TAVRO%02" PRIu32 ".INT", number);
      break;
    case 1:
      std::snprintf(name, sizeof name, "TAVRO%" PRIu32 ".INT", number);
      break;
    default:
      std::snprintf(name, sizeof name, "TAVRO.INT");
      break;
  }
  return name;
}

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// The line number of "... line %u in '<name>'", checked against the name.
unsigned LineNumber(const std::string& text, const std::string& prefix, const std::string& name) {
  unsigned line = 0;
  char tail[64] = {};
  // Reads the line number and then the quoted name (at most 40 characters); both must be read, and
  // the name must be the file this run wrote.
  const int read = std::sscanf(text.c_str() + prefix.size(), "%u in '%40[^']'", &line, tail);
  FUZZ_CHECK(read == 2 && name == tail, "'%s' (file %s)", text.c_str(), name.c_str());
  return line;
}

}  // namespace

// Works in a fresh temporary folder, so each run's relative file names touch only files in it; the
// run aborts if the folder cannot be made or entered.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char folder[] = "/tmp/tavro-init-fuzz-XXXXXX";
  if (mkdtemp(folder) == nullptr || chdir(folder) != 0) {
    std::perror("private folder");
    std::abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tavro::fuzz::TakeByte;
  using tavro::fuzz::TakeInt32;
  // The signed number goes into the request, and its unsigned form builds the file name and the
  // expected model lines.
  const int32_t number = TakeInt32(data, size, 1);
  const auto unsigned_number = static_cast<uint32_t>(number);
  const std::string name = FileName(TakeByte(data, size, 0), unsigned_number);
  // An input of five bytes or fewer gives an empty file, which is still created.
  const size_t file_size = size > kHeaderSize ? size - kHeaderSize : 0;
  {
    // "wb" truncates any earlier contents, and the file is closed before ColdStart reads it.
    std::FILE* file = std::fopen(name.c_str(), "wb");
    FUZZ_CHECK(file != nullptr, "cannot write %s", name.c_str());
    if (file_size > 0) std::fwrite(data + kHeaderSize, 1, file_size, file);
    std::fclose(file);
  }

  Guarded<InstanceBytes> instance;
  std::memset(instance.value.bytes, 0xA5, sizeof instance.value.bytes);
  const InstanceBytes before = instance.value;
  auto* driver_instance = reinterpret_cast<DriverInstance*>(instance.value.bytes);

  Guarded<ColdStartParams> params;
  params.value = ColdStartParams{"COM1", 0, kTimeout, LineSettings{9600, 8, 2, 0}};
  Guarded<KovRequest> request;
  request.value = KovRequest{driver_instance, KOV_COLD_START, number, 0, &params.value};

  tavro::fuzz::ClearLog();
  const int32_t result = KovMain(&request.value);
  // Removed at once, so that a later run using another of the three names cannot find this run's
  // file.
  std::remove(name.c_str());

  CheckGuards(instance, "instance block");
  CheckGuards(params, "ColdStartParams");
  CheckGuards(request, "KovRequest");
  // ColdStart must succeed whatever the file holds.
  FUZZ_CHECK(result == KOV_RESULT_OK, "ColdStart returned %d", result);

  // Only the time-out, the port and the model are written without a port.
  FUZZ_CHECK(driver_instance->timeout == kTimeout, "timeout %d", driver_instance->timeout);
  FUZZ_CHECK(driver_instance->port.handle == 0, "a port without use_port");
  FUZZ_CHECK(driver_instance->model <= 1, "model %u", driver_instance->model);
  // Every byte from the end of the port to the end of the block, except the model, must keep the
  // fill pattern; the bytes before the port's end are checked only through the fields above.
  const size_t port_end = offsetof(DriverInstance, port) + sizeof(KovPort);
  const size_t model_at = offsetof(DriverInstance, model);
  for (size_t i = port_end; i < sizeof instance.value.bytes; ++i) {
    if (i == model_at) continue;
    FUZZ_CHECK(instance.value.bytes[i] == before.bytes[i], "instance byte %zu written", i);
  }

  const auto& lines = tavro::fuzz::Logged();
  // At least the version line, a model or fallback line, and the exit line.
  FUZZ_CHECK(lines.size() >= 3, "%zu lines", lines.size());
  FUZZ_CHECK(lines.front().level == KOV_LOG_DETAIL && StartsWith(lines.front().text, "TAVRO> version compiled on "),
             "first line '%s'", lines.front().text.c_str());
  FUZZ_CHECK(lines.back().level == KOV_LOG_DETAIL && lines.back().text == "TAVRO> ColdStart() exited, 0",
             "last line '%s'", lines.back().text.c_str());

  const std::string illegal_type = "TAVRO> ReadInitFile()  illegal PLC type line ";
  const std::string illegal_line = "TAVRO> ReadIntFile() illegal line ";
  const std::string ps32 = "TAVRO> KOV " + std::to_string(unsigned_number) + " is PS32 plc";
  const std::string ps306 = "TAVRO> KOV " + std::to_string(unsigned_number) + " is PS306 or PS316 plc";
  // This line prints the number signed while the model lines print it unsigned: -1 appears as "-1"
  // here but as "4294967295" there.
  const std::string other = "TAVRO> current KOV " + std::to_string(number) + " != given number ";
  const std::string fallback = "TAVRO> ReadInitFile() default plc = PS32 used";

  // -1 means that no model line has been seen; a later model line overwrites an earlier one.
  int model = -1;
  unsigned last_line = 0;
  bool fell_back = false;
  // Only the middle lines are scanned, since the first and the last were checked above.
  for (size_t i = 1; i + 1 < lines.size(); ++i) {
    const auto& [level, text] = lines[i];
    // The fallback line must be the last middle line.
    FUZZ_CHECK(!fell_back, "'%s' after the fallback line", text.c_str());
    if (StartsWith(text, illegal_type) || StartsWith(text, illegal_line)) {
      FUZZ_CHECK(level == KOV_LOG_OUTCOME, "level %d of '%s'", level, text.c_str());
      const unsigned line = LineNumber(text, StartsWith(text, illegal_type) ? illegal_type : illegal_line, name);
      // Every line is counted once, and a line holds at least one byte.
      FUZZ_CHECK(line > last_line && line <= file_size, "line %u after %u in %zu bytes", line, last_line, file_size);
      last_line = line;
    } else if (text == ps32 || text == ps306) {
      FUZZ_CHECK(level == KOV_LOG_OUTCOME, "level %d of '%s'", level, text.c_str());
      model = text == ps32 ? KOV_MODEL_PS32 : KOV_MODEL_PS306_PS316;
    } else if (StartsWith(text, other)) {
      FUZZ_CHECK(level == KOV_LOG_DETAIL, "level %d of '%s'", level, text.c_str());
      // One or two characters, a sign among them, read as an unsigned number.
      long given = 0;
      // Compared as unsigned, so a given -1 matches the number 4294967295 and fails the check.
      FUZZ_CHECK(std::sscanf(text.c_str() + other.size(), "%ld", &given) == 1 && given >= -9 && given <= 99 &&
                     static_cast<uint32_t>(given) != unsigned_number,
                 "'%s'", text.c_str());
    } else if (text == fallback) {
      FUZZ_CHECK(level == KOV_LOG_OUTCOME && model == -1, "fallback after a model line");
      fell_back = true;
    } else {
      // Any line not listed above aborts the run.
      FUZZ_CHECK(false, "unexpected line [%d] '%s'", level, text.c_str());
    }
  }
  FUZZ_CHECK(fell_back || model != -1, "no model line and no fallback");
  // On fallback the instance must hold PS32, otherwise the model of the last model line.
  FUZZ_CHECK(driver_instance->model == (fell_back ? KOV_MODEL_PS32 : model), "model %u, lines say %d",
             driver_instance->model, fell_back ? 0 : model);
  return 0;
}
