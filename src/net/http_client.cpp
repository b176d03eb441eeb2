/*
 * Each call builds a libcurl easy handle, runs one blocking transfer and turns the outcome into a
 * reply or a classified error. Headers are checked before anything is created, and the body is
 * collected by a callback that stops the transfer once the cap would be passed. That callback
 * leaves a flag in the sink, which the error classification reads afterwards. The handle borrows
 * the lists, the sink, the error buffer and the request body, so they must stay in place until the
 * transfer returns. The download function at the end wraps the same call with its own limits and
 * error texts.
 */
#include "net/http_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>
#include <mutex>

#include "build_settings.hpp"

namespace qv::net {
namespace {

// Calls may come from several threads; call_once makes the later ones wait until libcurl's global
// set-up has finished.
void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using List = std::unique_ptr<curl_slist, ListDeleter>;

struct Sink {
  std::string bytes;
  std::uint64_t max = 0;
  bool over_cap = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t n = size * count;
  // Tested before appending, so the sink never holds more than max. With max 10 and 8 bytes held,
  // 2 more fit, while 3 stop the transfer and none of them is kept. The running total also covers
  // a reply that declares no length.
  if (sink->bytes.size() + n > sink->max) {
    sink->over_cap = true;
    return 0;  // aborts the transfer with CURLE_WRITE_ERROR
  }
  sink->bytes.append(data, n);
  return n;
}

// On success the returned pointer heads the whole list, so the old pointer is released, not freed,
// before it is replaced. On failure the list is unchanged and still owned.
bool append(List& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (!next) return false;
  (void)list.release();
  list.reset(next);
  return true;
}

HttpFailure classify(CURLcode rc, const Sink& sink) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return HttpFailure::Timeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      return HttpFailure::Connect;
    case CURLE_BAD_CONTENT_ENCODING:
      return HttpFailure::Decode;
    case CURLE_FILESIZE_EXCEEDED:
      return HttpFailure::TooLarge;
    // libcurl reports this code for any short return from the callback; the flag tells the cap
    // apart from other write trouble.
    case CURLE_WRITE_ERROR:
      return sink.over_cap ? HttpFailure::TooLarge : HttpFailure::Transport;
    default:
      return HttpFailure::Transport;
  }
}

// Sends the build's .test hosts to the double and trusts the rig's CA, in a
// test build with the routing set; a production build compiles it away.
void route_test_hosts(CURL* h, const TestRouting& routing, List& connect_to) {
  if constexpr (build::test_build) {
    if (!routing.address.empty()) {
      for (const char* host : {build::console_host, build::api_host, build::account_host, build::download_host})
        append(connect_to, std::string(host) + ":443:" + routing.address);
      // libcurl doesn't copy the list, which is why the caller owns it and passes it in.
      curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_to.get());
      curl_easy_setopt(h, CURLOPT_PROXY, "");
    }
    if (!routing.ca_file.empty()) {
      curl_easy_setopt(h, CURLOPT_CAINFO, routing.ca_file.c_str());
      curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    }
  } else {
    (void)h;
    (void)routing;
    (void)connect_to;
  }
}

std::optional<std::string> first_header(CURL* h, const char* name) {
  struct curl_header* hdr = nullptr;
  // Index 0 is the first header of that name, and -1 selects the last request on the handle.
  // CURLH_HEADER leaves out trailers and 1xx answers.
  if (curl_easy_header(h, name, 0, CURLH_HEADER, -1, &hdr) != CURLHE_OK || !hdr || !hdr->value)
    return std::nullopt;
  // Copied, because the header's memory belongs to the handle and goes away with it.
  return std::string(hdr->value);
}

}  // namespace

TestRouting read_test_routing(const platform::Environment& env) {
  TestRouting routing;
  if constexpr (build::test_build) {
    routing.address = env.get(test_address_variable).value_or("");
    routing.ca_file = env.get(test_ca_variable).value_or("");
  } else {
    (void)env;
  }
  return routing;
}

HttpClient::HttpClient(TestRouting routing) : routing_(std::move(routing)) {}

Result<HttpReply, HttpError> HttpClient::perform(const HttpRequest& request) const {
  global_init_once();
  for (const auto& [name, value] : request.headers)
    if (!header_allowed(name, value)) return err(HttpError{HttpFailure::BadHeader, "a header would split the request"});
  Easy h(curl_easy_init());
  if (!h) return err(HttpError{HttpFailure::Runtime, "the HTTP client could not be created"});
  List headers;
  for (const auto& [name, value] : request.headers)
    if (!append(headers, name + ": " + value)) return err(HttpError{HttpFailure::Runtime, "out of memory"});
  // curl would add this on its own; the exchange is exactly the headers given.
  if (request.body && !append(headers, "Expect:")) return err(HttpError{HttpFailure::Runtime, "out of memory"});

  char errbuf[CURL_ERROR_SIZE] = {0};
  Sink sink;
  sink.max = request.limits.max_body;
  List connect_to;
  CURL* e = h.get();
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, request.protocols);
  // Keeps libcurl from using signals for its timeouts, which would affect the whole process when
  // calls run on several threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // A 302 therefore comes back as an ordinary reply with its location filled in.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, request.limits.connect_seconds);
  if (request.limits.overall_seconds > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT, request.limits.overall_seconds);
  // The two options work as a pair: with 100 bytes and 30 seconds, a transfer that stays below 100
  // bytes per second for 30 seconds fails as Timeout.
  if (request.limits.low_speed_seconds > 0) {
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, request.limits.low_speed_bytes);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, request.limits.low_speed_seconds);
  }
  // Lets libcurl refuse a reply whose declared length is already too large, before its body is
  // read; on_body enforces the same cap on what arrives.
  curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.limits.max_body));
  if (request.fresh_connection) {
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  }
  // The app's channel and the agents' listeners are never reached through a proxy.
  curl_easy_setopt(e, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
  if (!request.user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, request.user_agent.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);
  if (request.body) {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    // The explicit size lets the body contain NUL bytes; without it libcurl would measure the body
    // with strlen.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    // Not copied by libcurl: the pointer refers to the caller's request throughout the transfer.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body->data());
  }
  route_test_hosts(e, routing_, connect_to);

  CURLcode rc = curl_easy_perform(e);
  // The error buffer can stay empty for some failures, so the general text for the code stands in.
  if (rc != CURLE_OK)
    return err(HttpError{classify(rc, sink), errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc))});
  HttpReply out;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &out.status);
  out.www_authenticate = first_header(e, "WWW-Authenticate");
  out.location = first_header(e, "Location");
  out.body = std::move(sink.bytes);
  return out;
}

platform::Fetch https_fetch(HttpClient client) {
  // The client is captured by value, so the returned function doesn't depend on the caller's
  // object.
  return [client = std::move(client)](const std::string& url, const platform::FetchLimits& limits)
             -> Result<platform::FetchResponse, std::string> {
    HttpRequest request;
    request.url = url;
    request.protocols = "https";
    // overall_seconds keeps its default of 0, so a large download may take as long as it needs
    // while it stays above the low-speed limit.
    request.limits.connect_seconds = limits.connect_timeout_seconds;
    request.limits.low_speed_bytes = limits.low_speed_bytes;
    request.limits.low_speed_seconds = limits.low_speed_seconds;
    request.limits.max_body = limits.max_bytes;
    request.user_agent = fmt::format("quorel-vidor/{}", build::version);
    auto reply = client.perform(request);
    if (!reply) {
      if (reply.error().failure == HttpFailure::TooLarge)
        return err(fmt::format("the download from {} is larger than {} bytes", url, limits.max_bytes));
      return err(fmt::format("error sending request for url ({}): {}", url, reply.error().detail));
    }
    platform::FetchResponse out;
    // The status isn't judged here: a 404 is returned as a successful fetch, and the caller must
    // look at it.
    out.status = reply->status;
    out.body.assign(reply->body.begin(), reply->body.end());
    return out;
  };
}

}  // namespace qv::net
