// Every module's handlers, as the window app registers them.
#pragma once

#include <vector>

#include "agent_access/commands.hpp"
#include "agent_channel/agent_configs.hpp"
#include "agent_channel/channel.hpp"
#include "app/app_commands.hpp"
#include "app/update_commands.hpp"
#include "bridge/agent_connection.hpp"
#include "bridge/agent_tools.hpp"
#include "bridge/lent.hpp"
#include "ipc/ipc.hpp"
#include "loopback/loopback.hpp"
#include "platform/environment.hpp"
#include "vault/services.hpp"

namespace qv::app {

// What the modules' commands work on; everything outlives the registry.
struct CommandServices {
  AppServices& app;
  agent_channel::ChannelServices& channel;
  agent_channel::AgentSetupServices& agent_setup;
  vault::VaultServices& vault;
  loopback::Loopback& loopback;
  bridge::Lent& lent;
  const platform::Environment& env;
  agent_access::AgentAccessServices& access;
  UpdateServices& updates;
  bridge::AgentTools tools;
};

// One list per module. A command's handler is added to its module's list;
// its name, run kind and arguments are written in the command manifest.
std::vector<ipc::Handlers> command_handlers(CommandServices services);

}  // namespace qv::app
