#include "bridge/signin/http_transport.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <mutex>

#include "build_settings.hpp"
#include "common/url.hpp"

namespace qv::bridge {
namespace {

constexpr unsigned default_timeout_s = 10;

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

struct Body {
  std::string bytes;
  bool over_cap = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  size_t n = size * count;
  if (body->bytes.size() + n > max_body_bytes) {
    body->over_cap = true;
    return 0;  // aborts the transfer with CURLE_WRITE_ERROR
  }
  body->bytes.append(data, n);
  return n;
}

bool append(List& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (!next) return false;
  (void)list.release();
  list.reset(next);
  return true;
}

FailureWord classify(CURLcode rc, const Body& body) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return "timeout";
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
      return "connect";
    case CURLE_BAD_CONTENT_ENCODING:
      return "decode";
    case CURLE_WRITE_ERROR:
      return body.over_cap ? "decode" : "transport";
    default:
      return "transport";
  }
}

// Test builds only: the rig names the double's address and its CA in the
// environment; production builds compile none of this.
void route_test_hosts(CURL* h, List& connect_to) {
  if constexpr (!build::test_build) {
    (void)h;
    (void)connect_to;
  } else {
    const char* addr = std::getenv("QV_TEST_IDENTITY_ADDR");  // "127.0.0.1:PORT"
    if (addr && *addr) {
      for (const char* host : {build::console_host, build::api_host, build::account_host, build::download_host})
        append(connect_to, std::string(host) + ":443:" + addr);
      curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_to.get());
    }
    const char* ca = std::getenv("QV_TEST_CA_FILE");
    if (ca && *ca) {
      curl_easy_setopt(h, CURLOPT_CAINFO, ca);
      curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    }
  }
}

// The first www-authenticate header of the final answer, when every byte of
// it is visible ASCII or a tab.
std::optional<std::string> take_challenge(CURL* h) {
  struct curl_header* hdr = nullptr;
  if (curl_easy_header(h, "WWW-Authenticate", 0, CURLH_HEADER, -1, &hdr) != CURLHE_OK || !hdr || !hdr->value)
    return std::nullopt;
  std::string raw = hdr->value;
  for (unsigned char c : raw)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return std::nullopt;
  return raw.substr(0, 400);
}

class CurlTransport final : public HttpTransport {
 public:
  TransportResult get(const std::string& url) override {
    return exchange(url, nullptr, {{"Accept", "application/json"}}, default_timeout_s);
  }

  TransportResult post_form(const std::string& url, const HeaderList& fields) override {
    std::string body = url::form_encode(fields);
    return exchange(url, &body,
                    {{"Accept", "application/json"}, {"Content-Type", "application/x-www-form-urlencoded"}},
                    default_timeout_s);
  }

  TransportResult post_json(const std::string& url, const Json& body, const std::optional<std::string>& bearer,
                            const HeaderList& headers, unsigned timeout_s) override {
    std::string text = json::dump_compact(body);
    HeaderList all{{"Accept", "application/json"}, {"Content-Type", "application/json"}};
    if (bearer) all.emplace_back("Authorization", "Bearer " + *bearer);
    all.insert(all.end(), headers.begin(), headers.end());
    return exchange(url, &text, all, timeout_s);
  }

 private:
  static TransportResult exchange(const std::string& url, const std::string* body, const HeaderList& headers,
                                  unsigned timeout_s) {
    global_init_once();
    // Refused before anything is sent: a header that would split the request.
    for (const auto& [name, value] : headers)
      if (!header_allowed(name, value)) return err(FailureWord("transport"));
    Easy h(curl_easy_init());
    if (!h) return err(FailureWord("runtime"));
    List list;
    for (const auto& [name, value] : headers)
      if (!append(list, name + ": " + value)) return err(FailureWord("runtime"));
    // curl adds these on its own; the exchange is exactly the headers above.
    if (body && !append(list, "Expect:")) return err(FailureWord("runtime"));
    if (!append(list, "User-Agent: quorel-vidor")) return err(FailureWord("runtime"));
    List connect_to;
    Body answer;
    CURL* e = h.get();
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_TIMEOUT, static_cast<long>(timeout_s));
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, static_cast<long>(timeout_s));
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    // The app's channel and the loopback are never reached through a proxy.
    curl_easy_setopt(e, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_body_bytes));
    if (body) {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, body->data());
    }
    route_test_hosts(e, connect_to);

    CURLcode rc = curl_easy_perform(e);
    if (rc == CURLE_FILESIZE_EXCEEDED) return err(FailureWord("decode"));
    if (rc != CURLE_OK) return err(classify(rc, answer));
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    HttpAnswer out;
    out.status = static_cast<std::uint16_t>(status);
    out.www_authenticate = take_challenge(e);
    if (!answer.bytes.empty()) {
      auto parsed = json::parse_strict(answer.bytes);
      if (parsed) out.json = std::move(*parsed);
    }
    return out;
  }
};

}  // namespace

std::shared_ptr<HttpTransport> curl_transport() {
  static std::shared_ptr<HttpTransport> shared = std::make_shared<CurlTransport>();
  return shared;
}

}  // namespace qv::bridge
