// The window app's view of the agent tools' sign-in: whether it is held, and
// Disconnect, which revokes the refresh token at the identity server first.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "bridge/lent.hpp"
#include "bridge/signin/session.hpp"
#include "ipc/ipc.hpp"
#include "platform/environment.hpp"

namespace qv::bridge {

using SessionFactory =
    std::function<std::shared_ptr<Session>(const std::string& origin, const std::optional<std::string>& device_name)>;

// The Session of the saved pairing's origin, kept in the app's slot; none
// without a pairing.
std::shared_ptr<Session> session_for_origin(Lent& lent, const platform::Environment& env,
                                            const SessionFactory& make_session);

bool agent_connection_blocking(Lent& lent, const platform::Environment& env, const SessionFactory& make_session);
BridgeStatus revoke_agent_session(Lent& lent, const platform::Environment& env, const SessionFactory& make_session);

// agent_connection and agent_disconnect (both run on the blocking pool).
// `lent` and `env` outlive the registry.
ipc::Handlers connection_handlers(Lent& lent, const platform::Environment& env, SessionFactory make_session = nullptr);

}  // namespace qv::bridge
