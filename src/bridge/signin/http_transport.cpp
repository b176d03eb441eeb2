/*
 * Runs one HTTP exchange per call and reduces its outcome to an HttpAnswer or a short failure
 * word. The three public calls differ only in body, headers and time limit, and all meet in
 * exchange(), which builds the request, performs it and filters the reply. The status is passed on
 * unjudged, so a 404 or 500 is still an answer and the caller decides what it means. No call
 * changes the object, whose only member is the HTTP client.
 */
#include "bridge/signin/http_transport.hpp"

#include "common/url.hpp"

namespace qv::bridge {
namespace {

constexpr unsigned default_timeout_s = 10;

// Several failures share a word on purpose: an oversized body reads as "decode", just like a
// malformed one, and a bad header reads as "transport".
FailureWord word_of(net::HttpFailure f) {
  switch (f) {
    case net::HttpFailure::Runtime: return "runtime";
    case net::HttpFailure::Timeout: return "timeout";
    case net::HttpFailure::Connect: return "connect";
    case net::HttpFailure::TooLarge:
    case net::HttpFailure::Decode: return "decode";
    case net::HttpFailure::BadHeader:
    case net::HttpFailure::Transport: return "transport";
  }
  // Reached only by a value outside the enumerators; the switch has no default.
  return "transport";
}

// The first www-authenticate header, when every byte of it is visible ASCII
// or a tab, cut to 400.
std::optional<std::string> keep_challenge(const std::optional<std::string>& raw) {
  if (!raw) return std::nullopt;
  for (unsigned char c : *raw)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return std::nullopt;
  return raw->substr(0, 400);
}

class CurlTransport final : public HttpTransport {
 public:
  explicit CurlTransport(net::HttpClient client) : client_(std::move(client)) {}

  TransportResult get(const std::string& url) override {
    return exchange(url, std::nullopt, {{"Accept", "application/json"}}, default_timeout_s);
  }

  TransportResult post_form(const std::string& url, const HeaderList& fields) override {
    return exchange(url, url::form_encode(fields),
                    {{"Accept", "application/json"}, {"Content-Type", "application/x-www-form-urlencoded"}},
                    default_timeout_s);
  }

  TransportResult post_json(const std::string& url, const Json& body, const std::optional<std::string>& bearer,
                            const HeaderList& headers, unsigned timeout_s) override {
    HeaderList all{{"Accept", "application/json"}, {"Content-Type", "application/json"}};
    // Without a bearer the header is left out altogether, not sent empty.
    if (bearer) all.emplace_back("Authorization", "Bearer " + *bearer);
    all.insert(all.end(), headers.begin(), headers.end());
    return exchange(url, json::dump_compact(body), all, timeout_s);
  }

 private:
  TransportResult exchange(const std::string& url, std::optional<std::string> body, HeaderList headers,
                           unsigned timeout_s) const {
    net::HttpRequest request;
    request.url = url;
    request.body = std::move(body);
    headers.emplace_back("User-Agent", "quorel-vidor");
    request.headers = std::move(headers);
    request.protocols = "http,https";
    // Both limits take the same value, so connecting may use up the whole allowance but cannot
    // extend it.
    request.limits.connect_seconds = static_cast<long>(timeout_s);
    request.limits.overall_seconds = static_cast<long>(timeout_s);
    request.limits.max_body = max_body_bytes;
    request.fresh_connection = true;
    auto reply = client_.perform(request);
    if (!reply) return err(word_of(reply.error().failure));
    HttpAnswer out;
    out.status = static_cast<std::uint16_t>(reply->status);
    out.www_authenticate = keep_challenge(reply->www_authenticate);
    // A body that does not parse is no failure here: json stays empty and the status still reaches
    // the caller, which can then report it.
    if (!reply->body.empty()) {
      auto parsed = json::parse_strict(reply->body);
      if (parsed) out.json = std::move(*parsed);
    }
    return out;
  }

  net::HttpClient client_;
};

}  // namespace

std::shared_ptr<HttpTransport> curl_transport(net::TestRouting routing) {
  return std::make_shared<CurlTransport>(net::HttpClient(std::move(routing)));
}

}  // namespace qv::bridge
