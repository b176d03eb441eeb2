// The one libcurl client: one easy handle per call, no redirects followed,
// a connect limit, an overall or low-speed limit and a body cap on every
// call, and never a proxy for the loopback (the app's channel, an agent's
// listener).
//
// Test routing: a test build sends the product's .test hosts to the local
// identity-server double and trusts the rig's CA. The rig names both in the
// environment; `read_test_routing` reads them once, where the process reads
// its environment, and the value goes to the client. A production build
// compiles none of it and never looks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "net/http_head.hpp"
#include "platform/environment.hpp"
#include "platform/http_fetch.hpp"

namespace qv::net {

// The rig's variables: where the double answers ("127.0.0.1:<port>") and the
// CA its certificate chains to (PEM).
inline constexpr const char* test_address_variable = "QV_TEST_IDENTITY_ADDR";
inline constexpr const char* test_ca_variable = "QV_TEST_CA_FILE";

struct TestRouting {
  std::string address;  // empty: the hosts are reached as they resolve
  std::string ca_file;  // empty: the system's CAs
  bool operator==(const TestRouting&) const = default;
};

// Both variables in a test build; an empty value in a production build.
TestRouting read_test_routing(const platform::Environment& env);

struct HttpLimits {
  long connect_seconds = 10;
  long overall_seconds = 0;  // 0: no overall limit (the low-speed limit holds)
  long low_speed_bytes = 0;  // fewer bytes per second than this ...
  long low_speed_seconds = 0;  // ... for this long fails the call (0: off)
  std::uint64_t max_body = 16u << 20;
};

struct HttpRequest {
  std::string url;
  std::optional<std::string> body;  // a POST when set, else a GET
  HeaderList headers;               // sent as given, after a check that none splits the request
  const char* protocols = "https";  // libcurl's list, such as "http,https"
  HttpLimits limits;
  std::string user_agent;
  bool fresh_connection = false;    // no reuse of a cached connection, none kept
};

enum class HttpFailure {
  Runtime,    // the client could not be made
  BadHeader,  // a header would split the request; nothing was sent
  Timeout,
  Connect,    // no connection or no TLS session with the host
  TooLarge,   // the body passed `max_body`
  Decode,     // a content coding could not be undone
  Transport,  // everything else, a refused scheme included
};

struct HttpError {
  HttpFailure failure = HttpFailure::Transport;
  std::string detail;  // libcurl's words
};

struct HttpReply {
  long status = 0;
  std::string body;
  // The first WWW-Authenticate header of the final answer, as sent.
  std::optional<std::string> www_authenticate;
  // The first Location header of the final answer (redirects are not followed).
  std::optional<std::string> location;
};

class HttpClient {
 public:
  explicit HttpClient(TestRouting routing = {});
  // Any status is a reply; only a failed exchange is an error. Safe from
  // any thread; it blocks, so call it from the blocking pool.
  Result<HttpReply, HttpError> perform(const HttpRequest& request) const;
  const TestRouting& routing() const { return routing_; }

 private:
  TestRouting routing_;
};

// The updater's download function over `client`: https only, the limits
// given, the failure texts of a download.
platform::Fetch https_fetch(HttpClient client);

}  // namespace qv::net
