// alloc_probe.exe: the module's objects linked with the allocator wrapped
// (--wrap=malloc,calloc,realloc), so that every allocation the module's code,
// or runtime code linked into it, makes reaches the counter below. Run by a
// test under Wine with a PLC on PORT and an initialisation file in the
// current folder:
//   alloc_probe PORT
// One line per command: "<what> <result> <allocations>"; a read adds the
// value; the driver's log lines come as "log [level] text".
#include <tavro/kov.h>

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Volatile: the compiler takes malloc for a function that reads no variable
// of the program, and would drop a store that only malloc reads.
volatile bool g_counting = false;
volatile unsigned g_allocations = 0;

}  // namespace

extern "C" {
void* __real_malloc(size_t size);
void* __real_calloc(size_t count, size_t size);
void* __real_realloc(void* block, size_t size);

void* __wrap_malloc(size_t size) {
  if (g_counting) g_allocations = g_allocations + 1;
  return __real_malloc(size);
}

void* __wrap_calloc(size_t count, size_t size) {
  if (g_counting) g_allocations = g_allocations + 1;
  return __real_calloc(count, size);
}

void* __wrap_realloc(void* block, size_t size) {
  if (g_counting) g_allocations = g_allocations + 1;
  return __real_realloc(block, size);
}

// The host's logging service; what it allocates is not the module's.
void err(int32_t level, const char* format, ...) {
  const bool counting = g_counting;
  g_counting = false;
  std::printf("log [%d] ", static_cast<int>(level));
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::printf("\n");
  std::fflush(stdout);
  g_counting = counting;
}
}

namespace {

struct Instance {
  alignas(8) unsigned char bytes[KOV_INSTANCE_SIZE];
};

Instance g_instance;
constexpr int32_t kNumber = 1;

struct Counted {
  int32_t result;
  unsigned allocations;
};

Counted Kov(int32_t command, void* params) {
  KovRequest request{};
  request.instance = reinterpret_cast<DriverInstance*>(g_instance.bytes);
  request.command = command;
  request.number = kNumber;
  request.params = params;
  g_allocations = 0;
  g_counting = true;
  const int32_t result = KovMain(&request);
  g_counting = false;
  return {result, g_allocations};
}

void Report(const char* what, const Counted& counted, const char* value = "") {
  std::printf("%s %d %u%s\n", what, static_cast<int>(counted.result), counted.allocations, value);
  std::fflush(stdout);
}

// The address check a host runs for a data point; the descriptor goes into
// `descriptor` for the reads and writes.
Counted Check(const char* text, int32_t kind, int32_t count, AddressDescriptor& descriptor) {
  ParseRequest request{};
  request.text = text;
  request.kind = kind;
  request.count = count;
  const Counted counted = Kov(count > 0 ? KOV_BLOCK_ADDRESS_PARSER : KOV_SINGLE_ADDRESS_PARSER, &request);
  descriptor = request.descriptor;
  return counted;
}

void CheckOnly(const char* label, const char* text, int32_t kind, int32_t count) {
  AddressDescriptor descriptor{};
  Report(label, Check(text, kind, count, descriptor));
}

// A single read or write of `text` (count 0) or a block of `count`.
void Transfer(int32_t command, const char* label, const char* text, int32_t kind, int32_t count, void* data) {
  AddressDescriptor descriptor{};
  if (Check(text, kind, count, descriptor).result != KOV_RESULT_OK) {
    std::printf("%s refused\n", label);
    return;
  }
  IoRequest request{};
  request.text = text;
  request.descriptor = descriptor;
  request.kind = kind;
  request.count = count > 0 ? count : 1;
  request.data = data;
  const Counted counted = Kov(command, &request);
  char value[32] = "";
  if (command == KOV_SINGLE_READ) {
    std::snprintf(value, sizeof value, " %u", static_cast<unsigned>(static_cast<const uint16_t*>(data)[1]));
  }
  Report(label, counted, value);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || std::strlen(argv[1]) >= KOV_PORT_NAME_SIZE) {
    std::fprintf(stderr, "usage: alloc_probe PORT\n");
    return 2;
  }
  // The counter itself: one allocation through the wrapped malloc.
  g_allocations = 0;
  g_counting = true;
  void* volatile block = std::malloc(16);
  g_counting = false;
  std::free(block);
  std::printf("self-check 0 %u\n", static_cast<unsigned>(g_allocations));

  std::memset(g_instance.bytes, 0, sizeof g_instance.bytes);
  ColdStartParams start{};
  std::memcpy(start.port_name, argv[1], std::strlen(argv[1]));
  start.use_port = 1;
  start.timeout = 50;
  start.settings = LineSettings{9600, 8, 2, 0};
  Report("ColdStart", Kov(KOV_COLD_START, &start));

  CheckOnly("SingleAddressParser mw12", "mw12", 0, 0);
  CheckOnly("SingleAddressParser M3.4", "M3.4", KOV_KIND_DIGITAL, 0);
  CheckOnly("BlockAddressParser MB0.0:16", "MB0.0", 0, 16);
  CheckOnly("SingleAddressParser x12", "x12", 0, 0);
  CheckOnly("SingleAddressParser M12.16", "M12.16", KOV_KIND_DIGITAL, 0);
  CheckOnly("SingleAddressParser mb12.9", "mb12.9", 0, 0);
  CheckOnly("SingleAddressParser QW64", "QW64", 0, 0);
  CheckOnly("SingleAddressParser mw123456789", "mw123456789", 0, 0);
  const std::string long_text(10000, 'm');
  CheckOnly("SingleAddressParser m*10000", long_text.c_str(), 0, 0);

  uint16_t value[2] = {0, 0};
  Transfer(KOV_SINGLE_READ, "SingleRead MW12", "MW12", 0, 0, value);
  value[1] = 0xBEEF;
  Transfer(KOV_SINGLE_WRITE, "SingleWrite MW12", "MW12", 0, 0, value);
  value[1] = 1;
  Transfer(KOV_SINGLE_WRITE, "SingleWrite M3.4", "M3.4", KOV_KIND_DIGITAL, 0, value);
  value[1] = 0;
  Transfer(KOV_SINGLE_READ, "SingleRead M3.4", "M3.4", KOV_KIND_DIGITAL, 0, value);
  uint16_t words[3] = {1, 2, 3};
  Transfer(KOV_BLOCK_WRITE, "BlockWrite MW100:3", "MW100", 0, 3, words);
  uint8_t bytes[16] = {};
  Transfer(KOV_BLOCK_READ, "BlockRead MB0.0:16", "MB0.0", 0, 16, bytes);
  // The PLC's faults, scripted by the test, make these retry.
  value[1] = 0;
  Transfer(KOV_SINGLE_READ, "SingleRead MW12 (retried)", "MW12", 0, 0, value);
  value[1] = 7;
  Transfer(KOV_SINGLE_WRITE, "SingleWrite MW14 (retried)", "MW14", 0, 0, value);

  Report("EndKov", Kov(KOV_END_KOV, nullptr));
  return 0;
}
