// Stand-in while the simulator library is not built: --sim says so.
#include "cli/exit_codes.h"
#include "cli/sim_link.h"

namespace tavro::cli {

struct SimLink::State {};
SimLink::SimLink() = default;
std::string SimLink::port_path() const { return {}; }

std::unique_ptr<SimLink> SimLink::Start(const Settings&, uint32_t) {
  throw Failure{kExitCannotRun, "this build has no simulator"};
}
SimLink::~SimLink() = default;
void SimLink::FollowTranscript(TelegramTrace&) {}
void SimLink::ForgetTranscript() {}

}  // namespace tavro::cli
