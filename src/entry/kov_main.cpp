#include "entry/commands.h"

#include <array>

#if defined(_WIN32)
#define TAVRO_EXPORT  // exported through the .def file
#else
#define TAVRO_EXPORT __attribute__((visibility("default")))
#endif

namespace tavro {

std::atomic<int32_t> ended{0};

namespace {

using Handler = int32_t (*)(KovRequest&);

// What a handler reads from the request, so that a host's null pointer is
// refused here instead of being followed inside the handler.
struct CommandSlot {
  Handler handler;
  bool reads_instance;
  bool reads_params;
};

constexpr CommandSlot kEmpty{nullptr, false, false};

// Indexed by command code; slot 0 is never used.
constexpr std::array<CommandSlot, KOV_COMMAND_LAST + 1> kCommands{{
    kEmpty,
    /* 1 */ {ColdStart, true, true},
    /* 2 */ {WarmStart, true, false},
    /* 3 */ {SingleAddressParser, true, true},
    /* 4 */ {BlockAddressParser, true, true},
    /* 5 */ {SingleRead, true, true},
    /* 6 */ {BlockRead, true, true},
    /* 7 */ {SingleWrite, true, true},
    /* 8 */ kEmpty,
    /* 9 */ kEmpty,
    /* 10 */ {BlockWrite, true, true},
    /* 11 */ {EndKov, true, false},
    /* 12 */ {CloseCom, true, false},
    /* 13 */ {ReOpenCom, true, false},
    /* 14 */ {GetKovInfo, false, true},
    /* 15 */ {ChangeKovParams, true, true},
    /* 16 */ kEmpty,
}};

}  // namespace
}  // namespace tavro

extern "C" TAVRO_EXPORT int32_t KOV_CDECL KovMain(KovRequest* request) {
  using namespace tavro;
  if (ended.load(std::memory_order_relaxed) == 1) return KOV_RESULT_OK;
  if (request == nullptr) return KOV_RESULT_REFUSED;
  const auto code = static_cast<uint32_t>(request->command);
  if (code == 0 || code > KOV_COMMAND_LAST) return KOV_RESULT_FAILED;
  const CommandSlot& slot = kCommands[code];
  if (slot.handler == nullptr) return KOV_RESULT_FAILED;
  if (slot.reads_instance && request->instance == nullptr) return KOV_RESULT_REFUSED;
  if (slot.reads_params && request->params == nullptr) return KOV_RESULT_REFUSED;
  return slot.handler(*request);
}
