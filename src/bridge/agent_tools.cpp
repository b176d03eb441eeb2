/*
 * Answers and changes the agent-tools switch for the window app. Turning it off needs a fixed
 * order: take the token store from the held session, delete the pairing's entries and set the
 * switch within one state update, then empty the slot.
 */
#include "bridge/agent_tools.hpp"

#include <memory>
#include <optional>

#include "bridge/signin/session.hpp"
#include "bridge/signin/token_store.hpp"
#include "ipc/bridge_error.hpp"

namespace qv::bridge {

ipc::Json agent_tools_answer(const AgentTools& tools, bool on) {
  return ipc::Json{
      {"on", on}, {"binary", tools.current_exe ? tools.current_exe() : std::string()}, {"kept_in", "memory"}};
}

AppResult<ipc::Json> set_agent_tools(const AgentTools& tools, bool on) {
  // Shared ownership, taken out of the slot before the update, keeps the store alive while its
  // entries are deleted.
  std::shared_ptr<TokenStore> store;
  if (!on) {
    tools.lent.with_slot([&](std::optional<Lent::Slot>& slot) {
      if (slot && slot->session) store = slot->session->token_store;
    });
  }
  auto saved = tools.state.update([&](Stored& stored) -> Status<AppError> {
    if (!on && stored.device && store) {
      for (const std::string& key : {refresh_key(stored.device->api_origin), client_key(stored.device->api_origin)}) {
        auto deleted = token_store_delete(*store, key);
        // Returning here comes before the switch is assigned, so `stored` keeps its old value; an
        // entry deleted in an earlier pass stays deleted.
        if (!deleted) return err(AppError::message(bridge_error_text(deleted.error())));
      }
    }
    stored.agent_tools = on;
    return ok_unit;
  });
  if (!saved) return err(saved.error());
  // Reached only once the save succeeded, so a failed switch-off leaves the session held.
  if (!on) tools.lent.clear_session();
  return agent_tools_answer(tools, on);
}

ipc::Handlers agent_tools_handlers(AgentTools tools) {
  return {
      ipc::handler("agent_tools_get", ipc::RunKind::Main,
                   [tools](const ipc::Args&) -> ipc::Outcome {
                     return agent_tools_answer(tools, tools.state.load_stored().agent_tools);
                   }),
      ipc::handler("agent_tools_set", ipc::RunKind::Main,
                   [tools](const ipc::Args& args) -> ipc::Outcome {
                     bool on = QV_TRY(args.boolean("on"));
                     auto answer = set_agent_tools(tools, on);
                     if (!answer) return err(ipc::to_invoke_error(answer.error()));
                     return std::move(answer).value();
                   }),
  };
}

}  // namespace qv::bridge
