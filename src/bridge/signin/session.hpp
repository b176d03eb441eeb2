// The agent tools' OAuth sign-in of one identity-server origin: endpoints,
// client registration and tokens, all behind the "session lock".
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bridge/signin/bridge_result.hpp"
#include "bridge/signin/http_transport.hpp"
#include "bridge/signin/token_store.hpp"
#include "common/clock.hpp"
#include "common/random.hpp"

namespace qv::bridge {

struct OAuthEndpoints {
  std::string resource;
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::string scope;
  std::optional<std::string> registration_endpoint;
  std::optional<std::string> revocation_endpoint;
};

struct ClientRegistration {
  std::string client_id;
  std::string redirect_uri;
};

struct SessionState {
  std::optional<OAuthEndpoints> endpoints;
  std::optional<ClientRegistration> client;
  std::optional<std::string> access_token;
  std::optional<std::string> refresh_token;
  double expires_at = 0;
};

// What a Session reaches outside itself; tests swap each part.
struct SessionServices {
  std::shared_ptr<HttpTransport> transport;
  std::function<std::shared_ptr<TokenStore>()> make_store;
  std::shared_ptr<const Clock> clock;  // wall clock for expiry
  std::shared_ptr<Random> random;
  // How long the own sign-in's completion waits for the browser's callback,
  // counted from the completion's start.
  std::chrono::milliseconds callback_wait = std::chrono::seconds(630);
};

SessionServices system_session_services(net::TestRouting routing = {});

class Session {
 public:
  Session(std::string origin, const std::optional<std::string>& device_name, SessionServices services);

  const std::string origin;
  const std::vector<std::string> own_hosts;   // console, API
  const std::vector<std::string> page_hosts;  // console, API, account
  const std::string client_name;
  const SessionServices services;
  const std::shared_ptr<TokenStore> token_store;

  // Unix seconds as a double (the Session's clock).
  double now() const;

  // The "session lock" and what it guards.
  std::mutex session_lock;
  SessionState state;
};

std::shared_ptr<Session> session_new(const std::string& origin, const std::optional<std::string>& device_name);
std::shared_ptr<Session> session_new(const std::string& origin, const std::optional<std::string>& device_name,
                                     SessionServices services);

// "Quorel Vidor on <first 60 characters>", or "Quorel Vidor agent tools".
std::string agent_client_name(const std::optional<std::string>& device_name);

// An access token is held, or a client with a stored refresh token.
bool session_signed_in(Session& session);

double system_clock();

// --- discovery and registration (session lock held by the caller) ---
BridgeResult<OAuthEndpoints> discover_oauth(Session& session, SessionState& state);
BridgeResult<Json> fetch_oauth_metadata(HttpTransport& transport, const std::string& url);
BridgeResult<std::string> check_oauth_endpoint(const Json* value, const std::vector<std::string>& hosts,
                                               std::string_view what);
std::vector<std::string> json_string_array(const Json& array);
BridgeStatus register_client(Session& session, SessionState& state, const OAuthEndpoints& endpoints,
                             std::optional<std::uint16_t> port);

// --- sign-in ---
struct SignInStart {
  std::string url;
  // One shot; may run on another thread. Blocks until the sign-in ends.
  std::function<BridgeStatus()> completion;
};

// The own sign-in: discovery, loopback listener, registration, PKCE.
BridgeResult<SignInStart> session_sign_in_begin_own(const std::shared_ptr<Session>& session);

std::string random_urlsafe(Random& random, std::size_t bytes);
std::string keep_word_chars(std::string_view text, std::size_t limit);

// The token endpoint exchange shared by the code exchange and refresh.
BridgeResult<Json> token_request(HttpTransport& transport, const std::string& endpoint, const HeaderList& fields);
BridgeStatus read_token_answer(Session& session, SessionState& state, const Json& answer);

// --- tokens (Part of the auth provider) ---
BridgeResult<std::string> session_access_token(Session& session);
void session_on_unauthorized(Session& session);
// true refreshed, false nothing to refresh / sign-in ended; error: soft failure.
BridgeResult<bool> refresh_tokens(Session& session, SessionState& state);
std::optional<std::string> stored_refresh_token(Session& session, SessionState& state);
BridgeStatus session_forget(Session& session);
// Revokes the refresh token at the identity server, then forgets.
BridgeStatus revoke_session(Session& session);

bool is_soft_refresh_failure(const BridgeError& e);

BridgeError sign_in_required_error();

}  // namespace qv::bridge
