// The libcurl transport against a loopback server.
#include <gtest/gtest.h>

#include "bridge/signin/http_transport.hpp"
#include "bridge/support/one_shot_server.hpp"

namespace qv::bridge {
namespace {

using testing::http_reply;
using testing::OneShotServer;

TEST(HttpTransport, AnswersAreReturnedAsTheyCame) {
  // An empty json or challenge means the answer must carry none. The status is handed on whatever
  // it is, since an HTTP error still counts as an answer.
  struct Case {
    const char* name;
    std::string reply;
    std::uint16_t status;
    std::optional<Json> json;
    std::optional<std::string> challenge;
  };
  // 500 characters, of which the first 400 are to be kept.
  const std::string long_challenge = "Bearer " + std::string(493, 'a');
  // A body that is not JSON as a whole leaves json empty without failing the call, whether it is
  // HTML, nothing, or an object with a repeated key. A challenge with a byte outside ASCII is
  // dropped entirely, not stripped of that byte.
  const std::vector<Case> cases = {
      {"redirect is not followed", http_reply("302 Found", "Location: /elsewhere\r\n", ""), 302, std::nullopt,
       std::nullopt},
      {"empty 200", http_reply("200 OK", "", ""), 200, std::nullopt, std::nullopt},
      {"HTML 500", http_reply("500 Oops", "Content-Type: text/html\r\n", "<h1>no</h1>"), 500, std::nullopt,
       std::nullopt},
      {"JSON with white space after it", http_reply("200 OK", "", "{\"a\":[1,2]}\n  "), 200, Json{{"a", {1, 2}}},
       std::nullopt},
      {"a key twice is not JSON", http_reply("200 OK", "", "{\"a\":1,\"a\":2}"), 200, std::nullopt, std::nullopt},
      {"challenge cut to 400", http_reply("401 No", "WWW-Authenticate: " + long_challenge + "\r\n", ""), 401,
       std::nullopt, long_challenge.substr(0, 400)},
      {"challenge with a high byte", http_reply("401 No", "WWW-Authenticate: Bearer \xC3\xA9\r\n", ""), 401,
       std::nullopt, std::nullopt},
      {"first of two challenges",
       http_reply("401 No", "WWW-Authenticate: Bearer a\r\nWWW-Authenticate: Basic b\r\n", ""), 401, std::nullopt,
       std::string("Bearer a")},
  };
  for (const auto& c : cases) {
    OneShotServer server(c.reply);
    auto a = curl_transport()->get(server.url("/x"));
    ASSERT_TRUE(a) << c.name << ": " << a.error();
    EXPECT_EQ(a->status, c.status) << c.name;
    EXPECT_EQ(a->json, c.json) << c.name;
    EXPECT_EQ(a->www_authenticate, c.challenge) << c.name;
    // For the 302 this proves that no second request went to /elsewhere, which lies on the same
    // server; it also guards the index below.
    ASSERT_EQ(server.requests().size(), 1u) << c.name;
    EXPECT_NE(server.requests()[0].find("Accept: application/json\r\n"), std::string::npos);
  }
}

TEST(HttpTransport, JsonPostSendsHeadersInOrder) {
  OneShotServer server(http_reply("200 OK", "", "{}"));
  auto a = curl_transport()->post_json(server.url("/p"), Json{{"b", 1}, {"a", "x"}}, std::string("tok"),
                                       {{"MCP-Protocol-Version", "2025-06-18"}, {"Idempotency-Key", "k"}}, 15);
  ASSERT_TRUE(a);
  std::string req = server.requests().at(0);
  auto at = [&](const char* h) { return req.find(h); };
  EXPECT_LT(at("Accept: application/json"), at("Content-Type: application/json"));
  EXPECT_LT(at("Content-Type: application/json"), at("Authorization: Bearer tok"));
  EXPECT_LT(at("Authorization: Bearer tok"), at("MCP-Protocol-Version: 2025-06-18"));
  EXPECT_LT(at("MCP-Protocol-Version"), at("Idempotency-Key: k"));
  // libcurl can add Expect: 100-continue to a POST by itself and then hold the body back while it
  // waits for the server's go-ahead.
  EXPECT_EQ(req.find("Expect:"), std::string::npos);
  EXPECT_EQ(req.substr(req.size() - 15), R"({"a":"x","b":1})");
}

TEST(HttpTransport, FormBodyIsUrlEncoded) {
  OneShotServer server(http_reply("200 OK", "", ""));
  // A space becomes +, & becomes %26, and the two UTF-8 bytes of the accented letter are escaped
  // one by one; names are encoded like values.
  ASSERT_TRUE(curl_transport()->post_form(server.url("/f"), {{"grant type", "a b&c"}, {"x", "\xC3\xA9/"}}));
  std::string req = server.requests().at(0);
  EXPECT_NE(req.find("Content-Type: application/x-www-form-urlencoded\r\n"), std::string::npos);
  EXPECT_EQ(req.substr(req.find("\r\n\r\n") + 4), "grant+type=a+b%26c&x=%C3%A9%2F");
}

TEST(HttpTransport, HeaderThatWouldSplitTheRequestIsNeverSent) {
  OneShotServer server(http_reply("200 OK", "", ""));
  // A line break in the token or in a value, a space in a name, and a NUL in a value. The last is
  // built with its length, 3, because a plain literal would end at the NUL.
  for (auto [bearer, extra] : {std::pair<std::string, HeaderList>{"tok\nX-Evil: 1", {}},
                               std::pair<std::string, HeaderList>{"tok", {{"X-A", "v\r\nX-Evil: 1"}}},
                               std::pair<std::string, HeaderList>{"tok", {{"Bad Name", "v"}}},
                               std::pair<std::string, HeaderList>{"tok", {{"X-A", std::string("v\0w", 3)}}}}) {
    auto a = curl_transport()->post_json(server.url(), Json::object(), bearer, extra, 15);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error(), "transport");
  }
  // One server stands for all four attempts, so an empty list shows that none of them sent
  // anything.
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpTransport, FailureWords) {
  {
    OneShotServer silent("");
    auto a = curl_transport()->post_json(silent.url(), Json::object(), std::nullopt, {}, 1);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error(), "timeout");
  }
  std::string port;
  {
    OneShotServer gone(http_reply("200 OK", "", ""));
    // Holds the full URL, not just the port. The server goes away with this scope, so the address
    // had a listener and now has none.
    port = gone.url();
  }
  auto refused = curl_transport()->get(port);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "connect");
  auto bad_url = curl_transport()->get("not a url");
  ASSERT_FALSE(bad_url);
  EXPECT_EQ(bad_url.error(), "transport");
  // libcurl itself can read file URLs, so the transport has to rule them out. Any failure will do
  // here, whatever its word.
  auto other_scheme = curl_transport()->get("file:///etc/passwd");
  ASSERT_FALSE(other_scheme);
}

TEST(HttpTransport, BodyLargerThanTheCapFailsAsDecode) {
  // One byte over the cap. With no length in the header the size shows only while the body is
  // read, and the call then fails instead of returning a cut body.
  std::string body(max_body_bytes + 1, 'x');
  OneShotServer server("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body);  // no length: read to the end
  auto a = curl_transport()->get(server.url());
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), "decode");
}

}  // namespace
}  // namespace qv::bridge
