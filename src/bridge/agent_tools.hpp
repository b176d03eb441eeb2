// The agent-tools switch: `agent_tools` in state.json, and what turning it
// off ends, the window app's sign-in of the agent tools and the entries of
// that sign-in in its token store.
#pragma once

#include <functional>
#include <string>

#include "bridge/lent.hpp"
#include "common/json.hpp"
#include "ipc/app_error.hpp"
#include "ipc/ipc.hpp"
#include "state/state_file.hpp"

namespace qv::bridge {

// What the command line and the MCP server say while the switch is off.
inline constexpr const char* tools_off_text =
    "Agent tools are off on this computer. Turn them on in Quorel Vidor: Settings \u2192 Agent tools.";

struct AgentTools {
  StateFile& state;
  Lent& lent;
  // The running executable's path as text ("" when it cannot be read).
  std::function<std::string()> current_exe;
};

// {on, binary, kept_in}, in that order.
ipc::Json agent_tools_answer(const AgentTools& tools, bool on);

// Saves the switch. Off, on a paired computer, first deletes the pairing
// origin's "refresh:" and "client:" entries from the token store of the
// sign-in that `lent` holds (a store that refuses keeps the switch as it
// was), and last empties the slot. Without a held sign-in there is no
// store to clean: the memory store lives and dies with its session.
AppResult<ipc::Json> set_agent_tools(const AgentTools& tools, bool on);

// agent_tools_get and agent_tools_set; the references in `tools` outlive
// the registry.
ipc::Handlers agent_tools_handlers(AgentTools tools);

}  // namespace qv::bridge
