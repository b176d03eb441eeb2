// The agent tools' sign-in: discovery checks, registration, PKCE sign-in over
// a real loopback listener, tokens and refresh.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "bridge/support/oauth_double.hpp"
#include "common/url.hpp"

namespace qv::bridge {
namespace {

using testing::answer;
using testing::api_origin;
using testing::on_host;

// Gives the decoded value of the first pair named key. An unparsable URL, a missing query, a
// missing key and an empty value all give the same empty string.
std::string query_value(const std::string& url_text, const std::string& key) {
  auto u = url::Url::parse(url_text);
  if (!u || !u->query()) return {};
  std::string q = *u->query();
  std::size_t pos = 0;
  // <= rather than <, so that a query ending in & still yields its empty last pair: for "a=1&",
  // pos becomes 4, the size, where find and substr are still defined.
  while (pos <= q.size()) {
    std::size_t amp = q.find('&', pos);
    std::string pair = q.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    std::size_t eq = pair.find('=');
    // Names are compared after decoding. Without an =, eq is npos, so substr takes the whole pair
    // as the name and its value is empty.
    if (url::form_decode_component(pair.substr(0, eq)) == key)
      return url::form_decode_component(eq == std::string::npos ? "" : pair.substr(eq + 1));
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return {};
}

// The browser's side of the redirect.
std::uint16_t browse(const std::string& url) {
  auto a = curl_transport()->get(url);
  // 0 stands for no HTTP answer at all; it equals no real status, so an expected 200 or 404 fails
  // on it.
  return a ? a->status : 0;
}

TEST(BridgeState, ClientNameTakesSixtyCharacters) {
  EXPECT_EQ(agent_client_name(std::string(70, 'x')), "Quorel Vidor on " + std::string(60, 'x'));
  EXPECT_EQ(agent_client_name(std::string()), "Quorel Vidor agent tools");
  EXPECT_EQ(agent_client_name(std::nullopt), "Quorel Vidor agent tools");
  // Characters, not bytes.
  EXPECT_EQ(agent_client_name(std::string(61, 'x') + "\u00e9"), "Quorel Vidor on " + std::string(60, 'x'));
}

TEST(Session, NewSessionIsSignedOutAndMakesItsOwnStore) {
  testing::SessionRig rig;
  auto a = rig.session();
  auto b = rig.session();
  EXPECT_FALSE(session_signed_in(*a));
  // Two sessions of one rig make two stores instead of sharing one.
  EXPECT_EQ(rig.stores_made, 2);
  EXPECT_EQ(a->client_name, "Quorel Vidor on Test PC");
}

struct DiscoveryCase {
  const char* name;
  std::function<void(testing::OAuthDouble&)> change;
  std::string expected_error;  // empty: succeeds
};

TEST(Discovery, EndpointsMustLieOnTheServersOwnHosts) {
  // The account host will do for the page a person signs in on but not for the token endpoint,
  // which also needs https and no user name, while its port is free. A revocation endpoint outside
  // the hosts fails the whole discovery rather than being ignored. The array case is answered with
  // status 200, hence that number in its message: what is wrong is the shape of the document.
  const std::vector<DiscoveryCase> cases = {
      {"token endpoint on the account host",
       [](auto& d) { d.as_doc["token_endpoint"] = on_host(build::account_host, "/token"); },
       "discovery_failed: Orbiline named a token endpoint outside its own hosts"},
      {"sign-in page on the account host is fine",
       [](auto& d) { d.as_doc["authorization_endpoint"] = on_host(build::account_host, "/authorize"); }, ""},
      {"plain http on an own host",
       [](auto& d) { d.as_doc["token_endpoint"] = std::string("http://") + build::api_host + "/token"; },
       "discovery_failed: Orbiline named a token endpoint outside its own hosts"},
      {"a user name",
       [](auto& d) { d.as_doc["token_endpoint"] = std::string("https://u@") + build::api_host + "/token"; },
       "discovery_failed: Orbiline named a token endpoint outside its own hosts"},
      {"another port is fine",
       [](auto& d) { d.as_doc["token_endpoint"] = std::string("https://") + build::api_host + ":8443/token"; }, ""},
      {"no resource", [](auto& d) { d.resource_doc.erase("resource"); },
       "discovery_failed: Orbiline named no resource"},
      {"no authorization server", [](auto& d) { d.resource_doc["authorization_servers"] = Json::array(); },
       "discovery_failed: Orbiline named no sign-in server"},
      {"a foreign sign-in server",
       [](auto& d) { d.resource_doc["authorization_servers"] = {"https://elsewhere.example/"}; },
       "discovery_failed: Orbiline named a sign-in server outside its own hosts"},
      {"resource document is an array", [](auto& d) { d.resource_doc = Json::array(); },
       "discovery_failed: Orbiline's metadata answered 200"},
      {"a bad revocation endpoint",
       [](auto& d) { d.as_doc["revocation_endpoint"] = "https://elsewhere.example/revoke"; },
       "discovery_failed: Orbiline named a revocation endpoint outside its own hosts"},
  };
  for (const auto& c : cases) {
    // A new rig for each case, because change alters its documents and a session keeps what
    // discovery found.
    testing::SessionRig rig;
    c.change(rig.oauth);
    auto s = rig.session();
    // discover_oauth works on s->state by reference, so the caller holds session_lock around it.
    std::lock_guard lock(s->session_lock);
    auto r = discover_oauth(*s, s->state);
    if (c.expected_error.empty())
      EXPECT_TRUE(r) << c.name << ": " << (r ? "" : bridge_error_text(r.error()));
    else
      EXPECT_EQ(r ? "ok" : bridge_error_text(r.error()), c.expected_error) << c.name;
  }
}

TEST(Discovery, ScopeIsJoinedOrOpenid) {
  // One entry that is not a string spoils the whole list: ["a", 1] gives openid, not a. Null marks
  // the case where the field is removed from the document.
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json{"a", "b"}, "a b"}, {Json::array(), "openid"}, {Json{"a", 1}, "openid"}, {Json(), "openid"}};
  for (const auto& [scopes, expected] : cases) {
    testing::SessionRig rig;
    if (scopes.is_null())
      rig.oauth.resource_doc.erase("scopes_supported");
    else
      rig.oauth.resource_doc["scopes_supported"] = scopes;
    auto s = rig.session();
    std::lock_guard lock(s->session_lock);
    auto r = discover_oauth(*s, s->state);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->scope, expected) << scopes.dump();
  }
}

TEST(Discovery, AuthorizationServerPathFollowsTheWellKnownPathAndIsCached) {
  testing::SessionRig rig;
  // The server's path goes behind the well-known path and loses its last slash: /t/a/ is looked up
  // as /.well-known/oauth-authorization-server/t/a.
  rig.oauth.resource_doc["authorization_servers"] = {on_host(build::api_host, "/t/a/")};
  std::string asked;
  rig.oauth.other = [&](const testing::SentRequest& r) -> TransportResult {
    asked = r.url;
    return answer(200, rig.oauth.as_doc);
  };
  auto s = rig.session();
  std::lock_guard lock(s->session_lock);
  ASSERT_TRUE(discover_oauth(*s, s->state));
  EXPECT_EQ(asked, api_origin() + "/.well-known/oauth-authorization-server/t/a");
  ASSERT_TRUE(discover_oauth(*s, s->state));
  // Two requests in all: the resource document and the server metadata. The second discovery was
  // answered from the state.
  EXPECT_EQ(rig.oauth.transport->requests().size(), 2u);
}

TEST(Registration, AnswersAndErrors) {
  struct Case {
    TransportResult reply;
    std::string expected;
  };
  // Success needs both a good status and a client_id: 200 without the id fails, and so does 500
  // with it.
  const std::vector<Case> cases = {
      {answer(201, Json{{"client_id", "c-9"}}), ""},
      {answer(200, Json::object()), "registration_failed: the app could not register its agent tools (200)"},
      {answer(500, Json{{"client_id", "c"}}), "registration_failed: the app could not register its agent tools (500)"},
      {err(FailureWord("timeout")), "registration_failed: the registration endpoint did not answer (timeout)"},
  };
  for (const auto& c : cases) {
    testing::SessionRig rig;
    rig.oauth.registration_answer = c.reply;
    auto s = rig.session();
    auto r = session_sign_in_begin_own(s);
    EXPECT_EQ(r ? std::string() : bridge_error_text(r.error()), c.expected);
    if (r) {
      // Requests 0 and 1 are the two of discovery, so the registration is number 2.
      auto body = rig.oauth.transport->requests()[2].body.value();
      EXPECT_EQ(body["client_name"], "Quorel Vidor on Test PC");
      EXPECT_EQ(body["token_endpoint_auth_method"], "none");
      // The redirect URI is stored along with the client, because a later sign-in reuses the
      // client and has to come back to the port it was registered with.
      EXPECT_EQ(s->token_store->get(client_key(s->origin)).value().value(),
                "{\"client_id\":\"c-9\",\"redirect_uri\":\"" + body["redirect_uris"][0].get<std::string>() + "\"}");
    }
  }
  testing::SessionRig rig;
  rig.oauth.as_doc["registration_endpoint"] = 7;  // not a string: absent
  auto r = session_sign_in_begin_own(rig.session());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "client_needed");
}

TEST(SignIn, AuthorizeUrlCarriesPkceAndTheLoopbackCompletesIt) {
  testing::SessionRig rig;
  // The endpoint has a query and a fragment of its own, so the parameters must be joined with &
  // instead of ? and put before the #.
  rig.oauth.as_doc["authorization_endpoint"] = on_host(build::console_host, "/oauth/authorize?tier=x#frag");
  auto s = rig.session();
  auto start = session_sign_in_begin_own(s);
  ASSERT_TRUE(start) << bridge_error_text(start.error());
  const std::string& u = start->url;
  EXPECT_EQ(u.find(on_host(build::console_host, "/oauth/authorize?tier=x&response_type=code&client_id=client-1&redirect_uri=")), 0u) << u;
  EXPECT_NE(u.find("&code_challenge_method=S256&state="), std::string::npos);
  EXPECT_EQ(u.substr(u.size() - 5), "#frag");
  std::string state = query_value(u, "state");
  // 22 characters are what 16 bytes take in base64url without padding; the 43 of the code verifier
  // below match 32 bytes and are the least PKCE allows.
  EXPECT_EQ(state.size(), 22u);
  EXPECT_EQ(query_value(u, "scope"), "credentials offline_access");
  std::string redirect = query_value(u, "redirect_uri");
  ASSERT_EQ(redirect.rfind("http://127.0.0.1:", 0), 0u);

  // completion() blocks until the callback has come, so it needs a thread of its own while this
  // one plays the browser.
  auto done = std::async(std::launch::async, [&] { return start->completion(); });
  std::string base = redirect.substr(0, redirect.size() - std::string("/callback").size());
  EXPECT_EQ(browse(base + "/favicon.ico"), 404);  // the wait goes on
  EXPECT_EQ(browse(redirect + "?code=the-code&state=" + state), 200);
  BridgeStatus r = done.get();
  ASSERT_TRUE(r) << bridge_error_text(r.error());
  EXPECT_TRUE(session_signed_in(*s));

  auto reqs = rig.oauth.transport->requests();
  const auto& exchange = reqs.back();
  EXPECT_EQ(exchange.field("grant_type"), "authorization_code");
  EXPECT_EQ(exchange.field("code"), "the-code");
  EXPECT_EQ(exchange.field("code_verifier")->size(), 43u);
  EXPECT_EQ(exchange.field("redirect_uri"), redirect);
  EXPECT_EQ(exchange.field("resource"), on_host(build::api_host, "/mcp/credentials"));
  auto token = session_access_token(*s);
  ASSERT_TRUE(token);
  EXPECT_EQ(*token, "at-6");
}

TEST(SignIn, CallbackChecksStateThenErrorThenCode) {
  // {S} stands for the state of the sign-in just begun. The first case has a code and still fails,
  // so the code alone is not enough. The error word is shown without its hyphen and space and cut
  // to 40 characters: access-denied now becomes accessdeniednow, and 60 times e becomes 40.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"?code=c&state=WRONG", "sign_in_failed: the sign-in came back without this computer's state"},
      {"?error=access-denied%20now&state={S}", "sign_in_failed: the sign-in was not approved (accessdeniednow)"},
      {"?error=" + std::string(60, 'e') + "&state={S}",
       "sign_in_failed: the sign-in was not approved (" + std::string(40, 'e') + ")"},
      {"?state={S}", "sign_in_failed: the sign-in came back without a code"},
      {"X?code=c&state={S}", ""},  // any further characters after /callback
  };
  testing::SessionRig rig;
  auto s = rig.session();
  // The cases share one session, so each sign-in, failed or not, has to free the port before the
  // next begins; otherwise that one would end as loopback_busy.
  for (const auto& [query, expected] : cases) {
    auto start = session_sign_in_begin_own(s);  // reuses the client and its port
    ASSERT_TRUE(start) << bridge_error_text(start.error());
    std::string state = query_value(start->url, "state");
    std::string redirect = query_value(start->url, "redirect_uri");
    std::string q = query;
    if (auto at = q.find("{S}"); at != std::string::npos) q.replace(at, 3, state);
    auto done = std::async(std::launch::async, [&] { return start->completion(); });
    // The browser gets 200 even when the sign-in fails; the outcome is taken from completion().
    EXPECT_EQ(browse(redirect + q), 200);
    BridgeStatus r = done.get();
    EXPECT_EQ(r ? std::string() : bridge_error_text(r.error()), expected) << query;
  }
}

TEST(SignIn, SecondSignInWhileTheListenerIsOpenIsBusy) {
  testing::SessionRig rig;
  auto s = rig.session();
  auto first = session_sign_in_begin_own(s);
  ASSERT_TRUE(first);
  // first has not been completed, so its listener still holds the port, and the second sign-in
  // wants the same one because it reuses the registered client.
  auto second = session_sign_in_begin_own(s);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, "loopback_busy");
  EXPECT_NE(second.error().message.find(" on this computer is in use"), std::string::npos);
}

TEST(SignIn, NoCallbackTimesOutAfterTheWait) {
  testing::SessionRig rig;
  rig.callback_wait = std::chrono::milliseconds(300);
  auto s = rig.session();
  auto start = session_sign_in_begin_own(s);
  ASSERT_TRUE(start);
  std::string redirect = query_value(start->url, "redirect_uri");
  std::string base = redirect.substr(0, redirect.size() - std::string("/callback").size());
  auto before = std::chrono::steady_clock::now();
  auto done = std::async(std::launch::async, [&] { return start->completion(); });
  // Other requests get their 404 and do not end the wait, nor stretch it.
  EXPECT_EQ(browse(base + "/favicon.ico"), 404);
  BridgeStatus r = done.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "sign_in_timed_out");
  EXPECT_EQ(r.error().message,
            "the sign-in was not finished in time \u2014 approve the next request within 10 minutes; ask the agent to "
            "connect again");
  auto waited = std::chrono::steady_clock::now() - before;
  // Less than 300 ms would mean that the stray request had cut the wait short. The upper bound is
  // loose, to leave room for slow machines.
  EXPECT_GE(waited, std::chrono::milliseconds(300));
  EXPECT_LT(waited, std::chrono::seconds(5));
}

TEST(Tokens, TokenAnswerLifetime) {
  // Only a positive number is taken as the lifetime, fractions included; zero, a negative, a
  // string and a missing field each give 300.
  const std::vector<std::pair<Json, double>> cases = {
      {Json(0), 300}, {Json(-5), 300}, {Json("60"), 300}, {Json(3600.5), 3600.5}, {Json(), 300}};
  for (const auto& [expires_in, lifetime] : cases) {
    testing::SessionRig rig;
    auto s = rig.session();
    Json a = {{"access_token", "a"}};
    if (!expires_in.is_null()) a["expires_in"] = expires_in;
    std::lock_guard lock(s->session_lock);
    ASSERT_TRUE(read_token_answer(*s, s->state, a));
    // This holds only while s->now() stands still between the reading of the answer and here.
    EXPECT_DOUBLE_EQ(s->state.expires_at - s->now(), lifetime) << expires_in.dump();
  }
}

TEST(Tokens, RefreshesOnlyWithinTheLastMinute) {
  // One second on either side of the limit: with 59 left the token is renewed, with 61 it is
  // handed out as it is.
  for (auto [ahead, refreshed] : {std::pair{59, true}, std::pair{61, false}}) {
    testing::SessionRig rig;
    auto s = rig.session();
    testing::sign_in_directly(*s, "old", "rt", s->now() + ahead);
    auto token = session_access_token(*s);
    ASSERT_TRUE(token);
    EXPECT_EQ(*token == "old", !refreshed) << ahead;
    EXPECT_EQ(rig.oauth.transport->count("/oauth/token"), refreshed ? 1u : 0u);
  }
}

TEST(Tokens, RefreshFailuresSoftAndHard) {
  struct Case {
    const char* name;
    TransportResult reply;
    double ahead;  // seconds left on the held token
    std::string expected;  // the token, or the error's code
    bool refresh_kept, client_kept;
  };
  // A refresh is due in each case, as 30 is inside the last minute. A soft failure erases nothing
  // and falls back on the held token, so it becomes an error once that has expired. A hard one
  // ends the sign-in even with 30 seconds left and deletes the refresh token; invalid_client drops
  // the client as well, invalid_grant does not.
  const std::vector<Case> cases = {
      {"network failure, token still valid", err(FailureWord("connect")), 30, "old", true, true},
      {"network failure, token expired", err(FailureWord("connect")), -1, "refresh_unavailable", true, true},
      {"503 is soft", answer(503), 30, "old", true, true},
      {"non-JSON 200 is soft", answer(200), 30, "old", true, true},
      {"invalid_grant ends the sign-in", answer(400, Json{{"error", "invalid_grant"}}), 30, "sign_in_required", false,
       true},
      {"invalid_client drops the client", answer(401, Json{{"error", "invalid_client"}}), 30, "sign_in_required",
       false, false},
  };
  for (const auto& c : cases) {
    testing::SessionRig rig;
    rig.oauth.token = [&](const testing::SentRequest&) { return c.reply; };
    auto s = rig.session();
    testing::sign_in_directly(*s, "old", "rt", s->now() + c.ahead);
    {
      std::lock_guard lock(s->session_lock);
      s->state.expires_at = s->now() + c.ahead;
    }
    auto token = session_access_token(*s);
    EXPECT_EQ(token ? *token : token.error().code, c.expected) << c.name;
    EXPECT_EQ(s->token_store->get(refresh_key(s->origin)).value().has_value(), c.refresh_kept) << c.name;
    EXPECT_EQ(s->state.client.has_value(), c.client_kept) << c.name;
  }
}

TEST(Tokens, HardFailureKeepsARefreshTokenWrittenMeanwhile) {
  testing::SessionRig rig;
  auto s = rig.session();
  testing::sign_in_directly(*s, "old", "rt-sent", 0);
  // Runs while the refresh is under way, like another holder of the store that renews first. The
  // stored token is then no longer the one that was refused, so deleting it would throw away a
  // newer sign-in.
  rig.oauth.token = [&](const testing::SentRequest&) -> TransportResult {
    (void)s->token_store->set(refresh_key(s->origin), "rt-newer");
    return answer(400, Json{{"error", "invalid_grant"}});
  };
  EXPECT_FALSE(session_access_token(*s));
  EXPECT_EQ(s->token_store->get(refresh_key(s->origin)).value(), "rt-newer");
}

TEST(Tokens, ConcurrentCallersShareOneRefresh) {
  testing::SessionRig rig;
  auto s = rig.session();
  testing::sign_in_directly(*s, "old", "rt", 0);
  std::vector<std::future<BridgeResult<std::string>>> calls;
  for (int i = 0; i < 8; ++i) calls.push_back(std::async(std::launch::async, [&] { return session_access_token(*s); }));
  for (auto& c : calls) EXPECT_TRUE(c.get());
  // One caller refreshes while the others wait, and they then find the new token in the state
  // instead of sending rt again.
  EXPECT_EQ(rig.oauth.transport->count("/oauth/token"), 1u);
}

TEST(Tokens, ForgetAndRevoke) {
  testing::SessionRig rig;
  auto s = rig.session();
  testing::sign_in_directly(*s, "a", "rt", s->now() + 3600);
  ASSERT_TRUE(revoke_session(*s));
  // What is revoked is the refresh token, not the access token, and the hint says so.
  auto revoke = rig.oauth.transport->requests().back();
  EXPECT_EQ(revoke.field("token"), "rt");
  EXPECT_EQ(revoke.field("token_type_hint"), "refresh_token");
  EXPECT_EQ(revoke.field("client_id"), "client-1");
  EXPECT_FALSE(session_signed_in(*s));

  testing::SessionRig down;
  auto t = down.session();
  testing::sign_in_directly(*t, "a", "rt", t->now() + 3600);
  down.oauth.transport->set_handler([](const testing::SentRequest&) { return err(FailureWord("connect")); });
  auto r = revoke_session(*t);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "disconnect_unavailable");
  // A revocation that could not be delivered leaves the session signed in, so that it can be tried
  // again with the same token.
  EXPECT_TRUE(session_signed_in(*t));
}

}  // namespace
}  // namespace qv::bridge
