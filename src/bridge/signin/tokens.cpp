// Access tokens: handed out while fresh, refreshed before they expire and
// after a 401; sign-out forgets, Disconnect revokes first.
#include "bridge/signin/session.hpp"

namespace qv::bridge {

// These codes leave the stored sign-in alone; refresh_tokens treats every other code as the end of
// it.
bool is_soft_refresh_failure(const BridgeError& e) {
  return e.code == "refresh_unavailable" || e.code == "refresh_lock_timeout" || e.code == "refresh_lock_unavailable";
}

// The store's value replaces the one in memory, so a token that another refresh wrote is picked
// up. A failed or empty read falls back to memory, and without a client the store is not asked.
std::optional<std::string> stored_refresh_token(Session& session, SessionState& state) {
  if (state.client) {
    auto stored = session.token_store->get(refresh_key(session.origin));
    if (stored && stored->has_value()) state.refresh_token = **stored;
  }
  return state.refresh_token;
}

// Answers true when new tokens were read, false when there is no sign-in (any longer), and an
// error when discovery or a soft failure leaves the tokens as they were. Callers here hold
// session_lock, since `state` is changed throughout.
BridgeResult<bool> refresh_tokens(Session& session, SessionState& state) {
  auto refresh = stored_refresh_token(session, state);
  if (!refresh) return false;
  OAuthEndpoints endpoints = QV_TRY(discover_oauth(session, state));
  auto answer = token_request(*session.services.transport, endpoints.token_endpoint,
                              {{"grant_type", "refresh_token"},
                               {"refresh_token", *refresh},
                               {"client_id", state.client ? state.client->client_id : std::string()},
                               {"resource", endpoints.resource}});
  BridgeStatus done = answer ? read_token_answer(session, state, *answer) : BridgeStatus(err(answer.error()));
  if (done) return true;
  const BridgeError& e = done.error();
  if (is_soft_refresh_failure(e)) return err(e);
  // A hard failure ends the sign-in. A refresh token written meanwhile by
  // another refresh stays.
  state.access_token.reset();
  state.refresh_token.reset();
  auto current = session.token_store->get(refresh_key(session.origin));
  if (current && current->has_value() && **current == *refresh) (void)session.token_store->del(refresh_key(session.origin));
  // Only this code drops the client registration too; after other hard failures the client stays
  // in `state` and in the store.
  if (e.code == "invalid_client") {
    state.client.reset();
    (void)session.token_store->del(client_key(session.origin));
  }
  return false;
}

BridgeResult<std::string> session_access_token(Session& session) {
  std::lock_guard lock(session.session_lock);
  SessionState& state = session.state;
  double now = session.now();
  // The last minute counts as expired: with expires_at 1000 the token is handed out up to 939, and
  // from 940 a refresh is tried first.
  if (state.access_token && now < state.expires_at - 60) return *state.access_token;
  auto refreshed = refresh_tokens(session, state);
  if (refreshed) {
    if (*refreshed && state.access_token) return *state.access_token;
    return err(sign_in_required_error());
  }
  // The refresh failed softly, so the old token serves out its last minute: at 970 of 1000 it is
  // still returned. The clock is read again because the refresh itself may have taken a while.
  if (state.access_token && session.now() < state.expires_at) return *state.access_token;
  return err(std::move(refreshed).error());
}

void session_on_unauthorized(Session& session) {
  std::lock_guard lock(session.session_lock);
  // The token goes before the refresh, so even after a soft failure session_access_token cannot
  // hand out the rejected one; it has to refresh again and reports that error itself.
  session.state.access_token.reset();
  (void)refresh_tokens(session, session.state);
}

BridgeStatus session_forget(Session& session) {
  std::lock_guard lock(session.session_lock);
  // Memory is cleared first, so a store error still leaves this process signed out.
  session.state = SessionState{};
  QV_TRY(session.token_store->del(refresh_key(session.origin)));
  return session.token_store->del(client_key(session.origin));
}

// Any failure to reach or satisfy the server returns before session_forget, so the tokens remain
// and the person can try again. With no refresh token, client or revocation endpoint there is
// nothing to send, and the sign-in is just forgotten.
BridgeStatus revoke_session(Session& session) {
  auto unavailable = [] {
    return bridge_error("disconnect_unavailable",
                        "Quorel could not be reached, so this computer is still connected. Check the connection, then "
                        "press Disconnect again.");
  };
  {
    std::lock_guard lock(session.session_lock);
    SessionState& state = session.state;
    auto refresh = stored_refresh_token(session, state);
    if (refresh) {
      auto endpoints = discover_oauth(session, state);
      if (!endpoints) return err(unavailable());
      if (state.client && endpoints->revocation_endpoint) {
        auto answer = session.services.transport->post_form(
            *endpoints->revocation_endpoint,
            {{"token", *refresh}, {"token_type_hint", "refresh_token"}, {"client_id", state.client->client_id}});
        if (!answer || answer->status != 200) return err(unavailable());
      }
    }
  }
  // session_forget takes session_lock itself, so the block above has to end first.
  return session_forget(session);
}

}  // namespace qv::bridge
