/*
 * Collects the handler lists of all modules into one vector, passing each module the services its
 * commands work on.
 */
#include "app/command_handlers.hpp"

#include "bridge/app_commands.hpp"
#include "vault/commands.hpp"

namespace qv::app {

std::vector<ipc::Handlers> command_handlers(CommandServices s) {
  std::vector<ipc::Handlers> lists;
  // The unqualified call picks its overload by argument type: AppServices here, UpdateServices for
  // the last list.
  lists.push_back(handlers(s.app));
  lists.push_back(agent_channel::handlers(s.channel));
  lists.push_back(agent_channel::setup_handlers(s.agent_setup));
  lists.push_back(vault::handlers(s.vault));
  lists.push_back(loopback::handlers(s.loopback));
  lists.push_back(bridge::handlers());
  lists.push_back(bridge::connection_handlers(s.lent, s.env));
  lists.push_back(bridge::agent_tools_handlers(s.tools));
  lists.push_back(agent_access::handlers(s.access));
  lists.push_back(handlers(s.updates));
  return lists;
}

}  // namespace qv::app
