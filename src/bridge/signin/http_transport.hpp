// The bridge's blocking HTTP transport: one exchange per call, no retries, no
// redirects followed. Failures are short words (runtime, timeout, connect,
// decode, transport); callers turn them into their own BridgeError.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bridge/signin/json_text.hpp"
#include "common/result.hpp"
#include "net/http_client.hpp"
#include "net/http_head.hpp"

namespace qv::bridge {

struct HttpAnswer {
  std::uint16_t status = 0;
  // The first www-authenticate header, visible ASCII or tab only, cut to 400.
  std::optional<std::string> www_authenticate;
  // The body as one JSON value; none when empty or not JSON.
  std::optional<Json> json;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;
using FailureWord = std::string;
using TransportResult = Result<HttpAnswer, FailureWord>;

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  // GET with Accept: application/json; 10 s.
  virtual TransportResult get(const std::string& url) = 0;
  // Form POST (WHATWG urlencoded, fields in order); 10 s.
  virtual TransportResult post_form(const std::string& url, const HeaderList& fields) = 0;
  // JSON POST: compact body, optional bearer, extra headers after the fixed
  // ones, the whole exchange limited to `timeout_s`.
  virtual TransportResult post_json(const std::string& url, const Json& body, const std::optional<std::string>& bearer,
                                    const HeaderList& headers, unsigned timeout_s) = 0;
};

// The transport over net's libcurl client, with the test build's routing
// (net::read_test_routing; none by default). Stateless; share it freely
// between threads.
std::shared_ptr<HttpTransport> curl_transport(net::TestRouting routing = {});

// The largest body read into memory; a longer one fails as "decode".
inline constexpr std::size_t max_body_bytes = 16u << 20;

// Whether a header may be sent (net/http_head.hpp).
using net::header_allowed;

}  // namespace qv::bridge
