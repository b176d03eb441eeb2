#include "agent_channel/channel.hpp"

#include <algorithm>

namespace qv::agent_channel {

void set_lock_state(Channel& channel, const Clock& clock, bool unlocked, std::uint64_t seconds) {
  channel.unlocked_until().set(unlocked ? clock.unix_now() + std::min(seconds, max_unlock_seconds) : 0);
}

ipc::Handlers handlers(ChannelServices& services) {
  return {
      ipc::handler("agent_channel_lock_state", ipc::RunKind::Main,
                   [&services](const ipc::Args& args) -> ipc::Outcome {
                     bool unlocked = QV_TRY(args.boolean("unlocked"));
                     std::uint64_t seconds = QV_TRY(args.u64("seconds"));
                     set_lock_state(services.channel, services.clock, unlocked, seconds);
                     return ipc::Json(nullptr);
                   }),
  };
}

}  // namespace qv::agent_channel
