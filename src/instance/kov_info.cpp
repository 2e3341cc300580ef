#include "entry/commands.h"

namespace tavro {
namespace {

constexpr char kDescription[] = "Klockner MOELLER, SUCOM-A";

// Code page 437: a backspace and a line feed, then a double-lined box
// (0xC9 0xCD 0xBB / 0xBA / 0xC8 0xCD 0xBC) round the title; 0x94 is the o
// with diaeresis. 223 bytes before the terminator.
#define TAVRO_RULE71                                                                                 \
  "\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD" \
  "\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD" \
  "\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD"
constexpr char kBanner[] =
    "\x08\n"
    "\xC9" TAVRO_RULE71
    "\xBB\n"
    "\xBA TAVRO: Kl\x94"
    "ckner MOELLER, SUCOM-A (PS32, PS306, PS316) (32-bit driver) \xBA\n"
    "\xC8" TAVRO_RULE71 "\xBC";
#undef TAVRO_RULE71
static_assert(sizeof(kBanner) == 224, "banner is 223 bytes and its terminator");

}  // namespace

int32_t GetKovInfo(KovRequest& request) {
  auto& info = *static_cast<DriverInfo*>(request.params);
  info.type = 70;
  info.description = kDescription;
  info.banner = kBanner;
  info.instance_size = KOV_INSTANCE_SIZE;
  info.host_code_4 = 4;
  info.default_settings = LineSettings{9600, 8, 2, 0};
  info.host_code_3 = 3;
  err(KOV_LOG_DETAIL, "TAVRO> GetKovInfo() exited");
  return KOV_RESULT_OK;
}

}  // namespace tavro
