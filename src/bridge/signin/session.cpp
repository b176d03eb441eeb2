/*
 * Sets up a sign-in session and answers simple questions about it. Construction fixes the hosts,
 * client name and services, creates the token store and then restores an earlier client
 * registration from it, so a known client need not register again. Tokens are not loaded at that
 * point; session_signed_in() asks the store for a refresh token when no access token is in memory.
 */
#include "bridge/signin/session.hpp"

#include "build_settings.hpp"
#include "common/json.hpp"
#include "common/text.hpp"

namespace qv::bridge {

SessionServices system_session_services(net::TestRouting routing) {
  SessionServices s;
  s.transport = curl_transport(std::move(routing));
  s.make_store = [] { return memory_token_store(); };
  s.clock = std::make_shared<SystemClock>();
  s.random = std::make_shared<SystemRandom>();
  return s;
}

Session::Session(std::string origin_, const std::optional<std::string>& device_name, SessionServices services_)
    : origin(std::move(origin_)),
      own_hosts{build::console_host, build::api_host},
      page_hosts{build::console_host, build::api_host, build::account_host},
      client_name(agent_client_name(device_name)),
      services(std::move(services_)),
      token_store(services.make_store()) {
  // Each early return leaves state.client empty: a store error, no record, bad JSON or a missing
  // member all mean that the next sign-in registers anew.
  auto stored = token_store->get(client_key(origin));
  if (!stored || !stored->has_value()) return;
  auto parsed = json::parse_strict(**stored);
  if (!parsed || !parsed->is_object()) return;
  const std::string* id = json::as_string(member(*parsed, "client_id"));
  const std::string* uri = json::as_string(member(*parsed, "redirect_uri"));
  if (id && uri) state.client = ClientRegistration{*id, *uri};
}

// Clamped at zero, so a clock set before 1970 never gives a negative time.
double Session::now() const {
  auto since = services.clock->system_now().time_since_epoch();
  double s = std::chrono::duration<double>(since).count();
  return s < 0 ? 0 : s;
}

std::shared_ptr<Session> session_new(const std::string& origin, const std::optional<std::string>& device_name) {
  return session_new(origin, device_name, system_session_services());
}

std::shared_ptr<Session> session_new(const std::string& origin, const std::optional<std::string>& device_name,
                                     SessionServices services) {
  return std::make_shared<Session>(origin, device_name, std::move(services));
}

std::string agent_client_name(const std::optional<std::string>& device_name) {
  // An empty name is treated like none, which avoids a name ending in "on ".
  if (device_name && !device_name->empty())
    return "Quorel Vidor on " + std::string(text::first_chars(*device_name, 60));
  return "Quorel Vidor agent tools";
}

// Takes the session lock itself, so a caller already holding that non-recursive mutex must not
// call it. Expiry is not looked at: a held access token counts even when it is past expires_at. A
// stored refresh token counts only together with a client.
bool session_signed_in(Session& session) {
  std::lock_guard lock(session.session_lock);
  if (session.state.access_token) return true;
  if (!session.state.client) return false;
  auto stored = session.token_store->get(refresh_key(session.origin));
  return stored && stored->has_value();
}

double system_clock() {
  double s = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : s;
}

BridgeError sign_in_required_error() {
  return bridge_error("sign_in_required", "Sign this computer's agent tools in to Quorel first, then try again.");
}

}  // namespace qv::bridge
