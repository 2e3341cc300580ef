// The instance area: the lifecycle commands (lifecycle.cpp), GetKovInfo
// (kov_info.cpp) and, here, the reader of the PLC-model initialisation file.
#include "instance/init_file.h"

#include <tavro/log_texts.h>

namespace tavro::instance {
namespace {

// Stands in `model` while the file is read, for a model not yet found.
constexpr uint8_t kModelUnknown = 2;
constexpr unsigned kTypePs32 = 2;
constexpr unsigned kTypePs306 = 6;

// Lines are taken in pieces of at most 255 characters, line feed included:
// a longer line is read as several lines, each counted and scanned.
constexpr int kLineBufferSize = 256;

// The file is opened in binary mode and read as the Windows C library reads
// text, so that a file behaves the same on every platform: a carriage return
// before a line feed is dropped and the byte 0x1A ends the file.
class TextReader {
 public:
  explicit TextReader(std::FILE* file) : file_(file) {}

  // The next piece of at most kLineBufferSize - 1 characters, up to and
  // including a line feed; false when nothing is left (or a read failed).
  bool ReadLine(char (&line)[kLineBufferSize]) {
    int length = 0;
    while (!at_end_ && length < kLineBufferSize - 1) {
      const int c = Next();
      if (c == EOF) break;
      line[length++] = static_cast<char>(c);
      if (c == '\n') break;
    }
    line[length] = '\0';
    return length > 0;
  }

 private:
  static constexpr int kEndOfText = 0x1A;

  int Next() {
    int c = std::getc(file_);
    if (c == '\r') {
      const int after = std::getc(file_);
      if (after == '\n') {
        c = '\n';
      } else if (after != EOF) {
        std::ungetc(after, file_);
      }
    }
    if (c == EOF || c == kEndOfText) {
      at_end_ = true;
      return EOF;
    }
    return c;
  }

  std::FILE* file_;
  bool at_end_ = false;
};

// White space as the formatted-input functions skip it in the C locale.
constexpr bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

const char* SkipSpace(const char* at) {
  while (IsSpace(*at)) ++at;
  return at;
}

// The conversion "%<width>u": white space skipped, then at most `width`
// characters, a sign among them, at least one a digit; a minus sign negates
// modulo 2^32.
bool ScanUnsigned(const char*& at, int width, uint32_t& value) {
  const char* p = SkipSpace(at);
  int used = 0;
  const bool negative = *p == '-';
  if (*p == '+' || *p == '-') {
    ++p;
    ++used;
  }
  uint32_t number = 0;
  int digits = 0;
  for (; used < width && *p >= '0' && *p <= '9'; ++p, ++used, ++digits) {
    number = number * 10 + static_cast<uint32_t>(*p - '0');
  }
  if (digits == 0) return false;
  value = negative ? 0u - number : number;
  at = p;
  return true;
}

// An entry "#%02u = %01u", read as the formatted-input functions read it but
// without the C library, whose C99 scanf on Windows allocates on every call.
// True when both numbers were read.
bool ScanEntry(const char* line, uint32_t& line_kov, uint32_t& type) {
  const char* at = line;
  if (*at != '#') return false;
  ++at;
  if (!ScanUnsigned(at, 2, line_kov)) return false;
  at = SkipSpace(at);
  if (*at != '=') return false;
  ++at;
  return ScanUnsigned(at, 1, type);
}

void ApplyLine(const char* line, uint16_t line_number, const char* file_name, const KovRequest& request) {
  DriverInstance& instance = *request.instance;
  uint32_t line_kov = 0;
  uint32_t type = 0;
  if (!ScanEntry(line, line_kov, type)) {
    if (line[0] != '\n') {
      err(KOV_LOG_OUTCOME, "TAVRO> ReadIntFile() illegal line %u in '%s'", unsigned{line_number}, file_name);
    }
    return;
  }
  if (type != kTypePs32 && type != kTypePs306) {
    err(KOV_LOG_OUTCOME, "TAVRO> ReadInitFile()  illegal PLC type line %u in '%s'", unsigned{line_number}, file_name);
    return;
  }
  const auto number = static_cast<uint32_t>(request.number);
  if (line_kov != number) {
    err(KOV_LOG_DETAIL, "TAVRO> current KOV %d != given number %d", request.number, static_cast<int32_t>(line_kov));
    return;
  }
  if (type == kTypePs32) {
    instance.model = KOV_MODEL_PS32;
    err(KOV_LOG_OUTCOME, KOV_TEXT_MODEL_PS32, number);
  } else {
    instance.model = KOV_MODEL_PS306_PS316;
    err(KOV_LOG_OUTCOME, KOV_TEXT_MODEL_PS306_PS316, number);
  }
}

// Opens `name` for reading. A name that opens but cannot be read (a folder
// on systems whose C library opens folders) counts as one that does not open,
// as it does where the C library refuses it.
std::FILE* OpenReadable(const char* name) {
  std::FILE* file = std::fopen(name, "rb");
  if (file == nullptr) return nullptr;
  const int first = std::getc(file);
  if (first == EOF && std::ferror(file) != 0) {
    std::fclose(file);
    return nullptr;
  }
  if (first != EOF) std::ungetc(first, file);
  return file;
}

}  // namespace

std::FILE* OpenInitFile(const char* base, char (&name)[kInitFileNameSize], uint32_t number) {
  std::snprintf(name, sizeof name, "%s%02u.INT", base, number);
  if (std::FILE* file = OpenReadable(name)) return file;
  std::snprintf(name, sizeof name, "%s%01u.INT", base, number);
  if (std::FILE* file = OpenReadable(name)) return file;
  std::snprintf(name, sizeof name, "%s.INT", base);
  return OpenReadable(name);
}

void ReadInitFile(const KovRequest& request) {
  DriverInstance& instance = *request.instance;
  instance.model = kModelUnknown;
  char name[kInitFileNameSize];
  if (std::FILE* file = OpenInitFile("TAVRO", name, static_cast<uint32_t>(request.number))) {
    TextReader reader(file);
    char line[kLineBufferSize];
    uint16_t line_number = 0;
    while (reader.ReadLine(line)) {
      ++line_number;
      ApplyLine(line, line_number, name, request);
    }
    std::fclose(file);
  } else {
    err(KOV_LOG_OUTCOME, "TAVRO> ColdStart() Warning, no initfile found");
  }
  if (instance.model == kModelUnknown) {
    err(KOV_LOG_OUTCOME, KOV_TEXT_DEFAULT_MODEL);
    instance.model = KOV_MODEL_PS32;
  }
}

}  // namespace tavro::instance
