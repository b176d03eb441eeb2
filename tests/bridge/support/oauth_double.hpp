// An in-process stand-in of the identity server's OAuth side for the
// sign-in tests: metadata, registration and token answers that a test can
// change, on top of FakeTransport.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "bridge/signin/session.hpp"
#include "bridge/signin/testing/fake_transport.hpp"
#include "build_settings.hpp"
#include "common/testing/fake_clock.hpp"
#include "common/testing/fake_random.hpp"

namespace qv::bridge::testing {

// Has no trailing slash, so callers append paths that begin with one.
inline std::string api_origin() { return std::string("https://") + build::api_host; }
inline std::string on_host(const char* host, const char* path) { return std::string("https://") + host + path; }

// The handler set in the constructor holds `this` and reads the members at each request, so a test
// can change a document or an answer between two requests. The double must stay in place for as
// long as its transport is used.
struct OAuthDouble {
  Json resource_doc = {{"resource", on_host(build::api_host, "/mcp/credentials")},
                       {"authorization_servers", {on_host(build::api_host, "/")}},
                       {"scopes_supported", {"credentials", "offline_access"}}};
  // The authorization page lives on the console host, whereas the other endpoints are on the API
  // host.
  Json as_doc = {{"authorization_endpoint", on_host(build::console_host, "/oauth/authorize")},
                 {"token_endpoint", on_host(build::api_host, "/oauth/token")},
                 {"registration_endpoint", on_host(build::api_host, "/oauth/register")},
                 {"revocation_endpoint", on_host(build::api_host, "/oauth/revoke")}};
  // The token endpoint's answer; tests replace it.
  std::function<TransportResult(const SentRequest&)> token = [](const SentRequest& r) -> TransportResult {
    // The suffix is the size of the request's form: size 4 gives "at-4" and "rt-4". Two requests
    // with equally large forms therefore get the same tokens.
    std::string n = std::to_string(r.form.size());
    return answer(200, Json{{"access_token", "at-" + n}, {"refresh_token", "rt-" + n}, {"expires_in", 3600}});
  };
  TransportResult registration_answer = answer(201, Json{{"client_id", "client-1"}});
  // Sees the requests that no endpoint of the double matched; while unset, they get a 404.
  std::function<TransportResult(const SentRequest&)> other;

  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();

  OAuthDouble() {
    transport->set_handler([this](const SentRequest& r) -> TransportResult {
      // The first match wins. The metadata addresses must match exactly, but registration, token
      // and revocation match by a part of the URL, whatever the host, so `other` never sees a URL
      // containing "/oauth/token".
      if (r.url == api_origin() + "/.well-known/oauth-protected-resource/mcp/credentials") return answer(200, resource_doc);
      if (r.url == api_origin() + "/.well-known/oauth-authorization-server") return answer(200, as_doc);
      if (r.url.find("/oauth/register") != std::string::npos) return registration_answer;
      if (r.url.find("/oauth/token") != std::string::npos) return token(r);
      if (r.url.find("/oauth/revoke") != std::string::npos) return answer(200);
      if (other) return other(r);
      return answer(404);
    });
  }
};

// Session services around the double, a fake clock and fake randomness.
struct SessionRig {
  OAuthDouble oauth;
  std::shared_ptr<qv::testing::FakeClock> clock = std::make_shared<qv::testing::FakeClock>();
  std::shared_ptr<qv::testing::FakeRandom> random = std::make_shared<qv::testing::FakeRandom>();
  // Counts the calls of make_store, so a test can tell how many token stores were asked for.
  std::atomic<int> stores_made{0};
  // How long a sign-in's completion waits for the browser.
  std::chrono::milliseconds callback_wait = std::chrono::seconds(630);

  // Transport, clock and randomness are shared with the rig, so moving the rig's clock moves it
  // for the sessions too. callback_wait is copied and must be set beforehand. make_store holds
  // `this`, so the rig must outlive its use.
  SessionServices services() {
    SessionServices s;
    s.transport = oauth.transport;
    s.make_store = [this] {
      ++stores_made;
      return std::shared_ptr<TokenStore>(std::make_shared<MemoryTokenStore>());
    };
    s.clock = clock;
    s.random = random;
    s.callback_wait = callback_wait;
    return s;
  }
  // Makes a new session at every call, so keep the result to go on with the same one.
  std::shared_ptr<Session> session() { return session_new(api_origin(), std::string("Test PC"), services()); }
};

// Puts a session into the signed-in state without a sign-in.
inline void sign_in_directly(Session& s, const std::string& access, const std::string& refresh, double expires_at) {
  std::lock_guard lock(s.session_lock);
  // The same client id that the double's default registration answer hands out.
  s.state.client = ClientRegistration{"client-1", "http://127.0.0.1:1/callback"};
  s.state.access_token = access;
  s.state.refresh_token = refresh;
  // A point in time on the session's clock, not a duration: McpRig passes now() + 3600. The
  // refresh token goes into the store as well, so that state and store agree.
  s.state.expires_at = expires_at;
  (void)s.token_store->set(refresh_key(s.origin), refresh);
}

}  // namespace qv::bridge::testing
