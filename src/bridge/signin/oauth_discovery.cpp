// OAuth discovery (protected-resource, then authorization-server metadata)
// and dynamic registration of the agent tools' public client.
#include <algorithm>

#include "bridge/signin/session.hpp"
#include "common/json.hpp"
#include "common/url.hpp"

namespace qv::bridge {
namespace {

BridgeError discovery_failed(std::string message) { return bridge_error("discovery_failed", std::move(message)); }

// The member when present (a JSON null included), else nothing.
const Json* member_ptr(const Json& object, const char* key) {
  // Unlike member() in json_text.hpp, this tells an absent key (nullptr) from a JSON null. The
  // pointer leads into the object passed in, so that document must outlive it.
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The authorization-server metadata URL: origin, the well-known path, then
// the server's own path without trailing slashes.
std::string as_metadata_url(const url::Url& server) {
  std::string path = server.path();
  while (!path.empty() && path.back() == '/') path.pop_back();
  return server.origin() + "/.well-known/oauth-authorization-server" + path;
}

}  // namespace

// Lenient by design of the loop: elements that are not strings are skipped, and a value that is
// not an array gives an empty list instead of an error.
std::vector<std::string> json_string_array(const Json& array) {
  std::vector<std::string> out;
  if (!array.is_array()) return out;
  for (const auto& v : array)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

// Only status 200 with a JSON object counts as metadata. A 200 with an empty body, an array or
// plain text fails too, and its message then reads "answered 200".
BridgeResult<Json> fetch_oauth_metadata(HttpTransport& transport, const std::string& url) {
  auto answer = transport.get(url);
  if (!answer) return err(discovery_failed("Orbiline did not answer (" + answer.error() + ")"));
  if (answer->status == 200 && answer->json && answer->json->is_object()) return std::move(*answer->json);
  return err(discovery_failed("Orbiline's metadata answered " + std::to_string(answer->status)));
}

// Accepts a URL taken from fetched metadata only if it is https, carries no user name and has a
// host exactly equal to a listed one; a subdomain of a listed host is refused. A null pointer, a
// value that is not a string and text that does not parse all end as "named no". On success the
// original text is returned, not a re-serialized form.
BridgeResult<std::string> check_oauth_endpoint(const Json* value, const std::vector<std::string>& hosts,
                                               std::string_view what) {
  const std::string* text = value ? json::as_string(*value) : nullptr;
  if (!text) return err(discovery_failed("Orbiline named no " + std::string(what)));
  auto parsed = url::Url::parse(*text);
  if (!parsed) return err(discovery_failed("Orbiline named no " + std::string(what)));
  bool own = std::find(hosts.begin(), hosts.end(), parsed->host()) != hosts.end();
  if (parsed->scheme() == "https" && own && parsed->user().empty()) return *text;
  return err(discovery_failed("Orbiline named a " + std::string(what) + " outside its own hosts"));
}

// The result is cached in the state after the first success, so later calls make no request. It is
// assembled in a local and stored at the very end; a failure halfway leaves the cache empty and
// the next call starts over. The caller holds the session lock, as the state is read and written
// here.
BridgeResult<OAuthEndpoints> discover_oauth(Session& session, SessionState& state) {
  if (state.endpoints) return *state.endpoints;
  HttpTransport& transport = *session.services.transport;
  Json resource_doc = QV_TRY(
      fetch_oauth_metadata(transport, session.origin + "/.well-known/oauth-protected-resource/mcp/credentials"));
  OAuthEndpoints found;
  found.resource = QV_TRY(check_oauth_endpoint(member_ptr(resource_doc, "resource"), session.own_hosts, "resource"));
  const Json* servers = member_ptr(resource_doc, "authorization_servers");
  // Only the first listed server is considered. An empty or missing list gives a null pointer,
  // which the check below turns into an error.
  const Json* first_server = servers && servers->is_array() && !servers->empty() ? &(*servers)[0] : nullptr;
  std::string server_text = QV_TRY(check_oauth_endpoint(first_server, session.own_hosts, "sign-in server"));
  auto server = url::Url::parse(server_text);
  if (!server) return err(discovery_failed("Orbiline named no sign-in server"));
  Json as_doc = QV_TRY(fetch_oauth_metadata(transport, as_metadata_url(*server)));
  // The sign-in page is checked against page_hosts, which also admits the account host. The other
  // endpoints must be on own_hosts.
  found.authorization_endpoint =
      QV_TRY(check_oauth_endpoint(member_ptr(as_doc, "authorization_endpoint"), session.page_hosts, "sign-in page"));
  found.token_endpoint =
      QV_TRY(check_oauth_endpoint(member_ptr(as_doc, "token_endpoint"), session.own_hosts, "token endpoint"));
  // These two endpoints are optional: missing or not a string leaves the slot empty. A string that
  // fails the check, however, ends the whole discovery.
  for (auto [key, what, slot] : {std::tuple{"registration_endpoint", "registration endpoint", &found.registration_endpoint},
                                 std::tuple{"revocation_endpoint", "revocation endpoint", &found.revocation_endpoint}}) {
    const Json* v = member_ptr(as_doc, key);
    if (v && v->is_string()) *slot = QV_TRY(check_oauth_endpoint(v, session.own_hosts, what));
  }
  found.scope = "openid";
  const Json* scopes = member_ptr(resource_doc, "scopes_supported");
  // The advertised scopes are taken all or none: ["openid", "profile"] becomes "openid profile",
  // while an empty list or a single element that is not a string keeps the default "openid".
  if (scopes && scopes->is_array() && !scopes->empty() &&
      std::all_of(scopes->begin(), scopes->end(), [](const Json& s) { return s.is_string(); })) {
    std::string joined;
    for (const auto& s : *scopes) {
      if (!joined.empty()) joined += ' ';
      joined += s.get<std::string>();
    }
    found.scope = joined;
  }
  state.endpoints = found;
  return found;
}

// Needs the port of a listener that is already bound, because the redirect address registered here
// contains it. The caller holds the session lock.
BridgeStatus register_client(Session& session, SessionState& state, const OAuthEndpoints& endpoints,
                             std::optional<std::uint16_t> port) {
  if (!port) return err(bridge_error("loopback_busy", "no loopback port"));
  std::string redirect_uri = "http://127.0.0.1:" + std::to_string(*port) + "/callback";
  if (!endpoints.registration_endpoint)
    return err(bridge_error("client_needed", "This Quorel account does not let the app register its agent tools yet."));
  // The method "none" registers a public client: no secret is issued to it, and the code exchange
  // relies on the PKCE verifier instead.
  Json body = {{"client_name", session.client_name},
               {"grant_types", {"authorization_code", "refresh_token"}},
               {"redirect_uris", {redirect_uri}},
               {"response_types", {"code"}},
               {"token_endpoint_auth_method", "none"}};
  auto answer = session.services.transport->post_json(*endpoints.registration_endpoint, body, std::nullopt, {}, 10);
  if (!answer)
    return err(bridge_error("registration_failed", "the registration endpoint did not answer (" + answer.error() + ")"));
  const Json* id = answer->json ? member_ptr(*answer->json, "client_id") : nullptr;
  const std::string* id_text = id ? json::as_string(*id) : nullptr;
  // Both 200 and 201 count as success, but neither does without a non-empty client_id.
  if ((answer->status != 200 && answer->status != 201) || !id_text || id_text->empty())
    return err(bridge_error("registration_failed",
                            "the app could not register its agent tools (" + std::to_string(answer->status) + ")"));
  json::OrderedJson record;
  record["client_id"] = *id_text;
  record["redirect_uri"] = redirect_uri;
  // Stored before the state is set, so if the store fails, state.client stays empty and no
  // registration is used that was not saved. The Session constructor reads these same two members
  // back.
  QV_TRY(session.token_store->set(client_key(session.origin), json::dump_compact(record)));
  state.client = ClientRegistration{*id_text, redirect_uri};
  return ok_unit;
}

}  // namespace qv::bridge
