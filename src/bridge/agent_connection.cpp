/*
 * Answers the window's two commands about the agent tools' sign-in: whether it is held, and ending
 * it. Both reach the Session through session_for_origin, which reads the saved pairing and keeps
 * the Session in the slot of `lent`, so a later call for the same origin works on the same one.
 * Without a pairing there is no Session: the first command answers false and the second succeeds
 * with nothing to do.
 */
#include "bridge/agent_connection.hpp"

#include <exception>

#include "bridge/cli.hpp"

namespace qv::bridge {

std::shared_ptr<Session> session_for_origin(Lent& lent, const platform::Environment& env,
                                            const SessionFactory& make_session) {
  BridgeState state = load_bridge_state(env);
  if (!state.api_origin) return nullptr;
  return lent.with_slot([&](std::optional<Lent::Slot>& slot) {
    // After a pairing with another origin the held slot no longer matches, and the new Session
    // made below takes its place.
    if (slot && slot->origin == *state.api_origin) return slot->session;
    auto made = make_session ? make_session(*state.api_origin, state.device_name)
                             : session_new(*state.api_origin, state.device_name, system_session_services(net::read_test_routing(env)));
    slot = Lent::Slot{*state.api_origin, made};
    return made;
  });
}

bool agent_connection_blocking(Lent& lent, const platform::Environment& env, const SessionFactory& make_session) {
  // The switch is read first, so while agent tools are off no Session is made just to answer the
  // question.
  if (!load_bridge_state(env).agent_tools) return false;
  auto session = session_for_origin(lent, env, make_session);
  return session && session_signed_in(*session);
}

BridgeStatus revoke_agent_session(Lent& lent, const platform::Environment& env, const SessionFactory& make_session) {
  auto session = session_for_origin(lent, env, make_session);
  // No pairing means nothing to revoke, which counts as done and not as an error.
  if (!session) return ok_unit;
  return revoke_session(*session);
}

ipc::Handlers connection_handlers(Lent& lent, const platform::Environment& env, SessionFactory make_session) {
  return {
      ipc::handler("agent_connection", ipc::RunKind::Pool,
                   [&lent, &env, make_session](const ipc::Args&) -> ipc::Outcome {
                     bool signed_in = false;
                     try {
                       signed_in = agent_connection_blocking(lent, env, make_session);
                     } catch (const std::exception&) {
                       // A failed background task reads as not signed in.
                     }
                     return ipc::Json{{"signed_in", signed_in}};
                   }),
      ipc::handler("agent_disconnect", ipc::RunKind::Pool,
                   [&lent, &env, make_session](const ipc::Args&) -> ipc::Outcome {
                     try {
                       auto done = revoke_agent_session(lent, env, make_session);
                       if (!done) return err(ipc::Failure(done.error().message));
                       return ipc::Json(nullptr);
                     } catch (const std::exception&) {
                       return err(ipc::Failure("Quorel Vidor could not disconnect. Try again."));
                     }
                   }),
  };
}

}  // namespace qv::bridge
