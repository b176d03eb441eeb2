// `Channel`: the agent channel's managed state in the window app. The
// unlock time lives here because the device-file commands and the channel's
// releases both gate on it.
#pragma once

#include "agent_channel/unlocked_until.hpp"
#include "common/clock.hpp"
#include "ipc/ipc.hpp"

namespace qv::agent_channel {

// The longest unlock that one report of the front end can grant.
inline constexpr std::uint64_t max_unlock_seconds = 3600;

class Channel {
 public:
  UnlockedUntil& unlocked_until() { return unlocked_until_; }
  const UnlockedUntil& unlocked_until() const { return unlocked_until_; }

 private:
  UnlockedUntil unlocked_until_;
};

// unix_now + min(seconds, 3600) when unlocked, else 0.
void set_lock_state(Channel& channel, const Clock& clock, bool unlocked, std::uint64_t seconds);

struct ChannelServices {
  Channel& channel;
  const Clock& clock;
};

// agent_channel_lock_state.
ipc::Handlers handlers(ChannelServices& services);

}  // namespace qv::agent_channel
