// A scripted HttpTransport: every call is recorded and answered by the
// test's handler.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bridge/signin/http_transport.hpp"

namespace qv::bridge::testing {

// One call as take() records it. The brace lists in get, post_form and post_json fill these fields
// by position, so a field added or moved here must be added or moved there too. Only post_json
// passes on the caller's timeout; the other two record 10.
struct SentRequest {
  std::string method;  // GET, FORM, JSON
  std::string url;
  HeaderList form;
  std::optional<Json> body;
  std::optional<std::string> bearer;
  HeaderList headers;
  unsigned timeout_s = 10;

  // Names are compared byte for byte, so letter case matters, and the first of several equal names
  // wins.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers)
      if (n == name) return v;
    return std::nullopt;
  }
  std::optional<std::string> field(std::string_view name) const {
    for (const auto& [n, v] : form)
      if (n == name) return v;
    return std::nullopt;
  }
};

inline HttpAnswer answer(std::uint16_t status, std::optional<Json> json = std::nullopt) {
  HttpAnswer a;
  a.status = status;
  a.json = std::move(json);
  return a;
}

class FakeTransport final : public HttpTransport {
 public:
  using Handler = std::function<TransportResult(const SentRequest&)>;
  explicit FakeTransport(Handler handler = nullptr) : handler_(std::move(handler)) {}

  void set_handler(Handler h) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(h);
  }
  std::vector<SentRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Matches any part of the URL, so a short `url_part` also counts longer paths that contain it.
  std::size_t count(std::string_view url_part) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& r : requests_)
      if (r.url.find(url_part) != std::string::npos) ++n;
    return n;
  }

  TransportResult get(const std::string& url) override { return take({"GET", url, {}, std::nullopt, std::nullopt, {}, 10}); }
  TransportResult post_form(const std::string& url, const HeaderList& fields) override {
    return take({"FORM", url, fields, std::nullopt, std::nullopt, {}, 10});
  }
  TransportResult post_json(const std::string& url, const Json& body, const std::optional<std::string>& bearer,
                            const HeaderList& headers, unsigned timeout_s) override {
    return take({"JSON", url, {}, body, bearer, headers, timeout_s});
  }

 private:
  // Records the request first, then runs a copy of the handler with the lock released. A handler
  // may therefore call requests(), count() or set_handler() without blocking on mutex_, and it
  // finds its own request already counted: the first call sees 1.
  TransportResult take(SentRequest r) {
    Handler h;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(r);
      h = handler_;
    }
    // Without a handler each call fails as a connection error would, yet it is still recorded.
    if (!h) return err(FailureWord("connect"));
    return h(r);
  }
  mutable std::mutex mutex_;
  Handler handler_;
  std::vector<SentRequest> requests_;
};

}  // namespace qv::bridge::testing
