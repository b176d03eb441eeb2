// The five agent-access commands of the window: list, grant, revoke,
// migrate and forget. Each runs in the dispatcher's call and holds
// agent_access_lock() from before its load to after its save.
#pragma once

#include <filesystem>
#include <functional>

#include "ipc/app_error.hpp"
#include "common/clock.hpp"
#include "ipc/ipc.hpp"
#include "common/random.hpp"

namespace qv::platform {
class DataKeyProtector;
class OutboundAddresses;
}  // namespace qv::platform

namespace qv::agent_access {

struct AgentAccessServices {
  // The app data folder, created on demand (Folders::app_data_dir).
  std::function<AppResult<std::filesystem::path>()> app_data_dir;
  platform::DataKeyProtector& protector;
  Random& random;
  const Clock& clock;
  platform::OutboundAddresses& outbound;
};

// The agent-access commands; `services` must outlive the registry.
ipc::Handlers handlers(AgentAccessServices& services);

}  // namespace qv::agent_access
