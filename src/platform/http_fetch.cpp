#include "platform/http_fetch.hpp"

#include <cstdlib>
#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "build_settings.hpp"

namespace qv::platform {
namespace {

struct EasyFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Sink {
  std::vector<std::uint8_t> body;
  std::uint64_t max = 0;
  bool over = false;
};

size_t on_data(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t n = size * count;
  if (sink->body.size() + n > sink->max) {
    sink->over = true;
    return 0;  // aborts the transfer
  }
  sink->body.insert(sink->body.end(), data, data + n);
  return n;
}

#ifdef QV_TEST_BUILD
// Routes the build's .test hosts to the double named by the rig, and trusts
// the rig's CA. Without the environment nothing changes.
std::unique_ptr<curl_slist, SlistFree> apply_test_routing(CURL* h) {
  std::unique_ptr<curl_slist, SlistFree> list;
  if (const char* port = std::getenv(kTestDoublePortEnv); port && *port) {
    curl_slist* l = nullptr;
    for (const char* host : {build::console_host, build::api_host, build::account_host, build::download_host})
      l = curl_slist_append(l, fmt::format("{}:443:127.0.0.1:{}", host, port).c_str());
    list.reset(l);
    curl_easy_setopt(h, CURLOPT_CONNECT_TO, list.get());
    curl_easy_setopt(h, CURLOPT_PROXY, "");
  }
  if (const char* ca = std::getenv(kTestDoubleCaEnv); ca && *ca) {
    curl_easy_setopt(h, CURLOPT_CAINFO, ca);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  return list;
}
#endif

}  // namespace

std::string http_status_text(long status, const std::string& url) {
  return fmt::format("HTTP status {} for {}", status, url);
}

Result<FetchResponse, std::string> http_get(const std::string& url, const FetchLimits& limits) {
  global_init();
  std::unique_ptr<CURL, EasyFree> h(curl_easy_init());
  if (!h) return err(std::string("the HTTP client could not be created"));
  char errbuf[CURL_ERROR_SIZE] = {0};
  Sink sink;
  sink.max = limits.max_bytes;
  curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(h.get(), CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h.get(), CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h.get(), CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h.get(), CURLOPT_CONNECTTIMEOUT, limits.connect_timeout_seconds);
  curl_easy_setopt(h.get(), CURLOPT_LOW_SPEED_LIMIT, limits.low_speed_bytes);
  curl_easy_setopt(h.get(), CURLOPT_LOW_SPEED_TIME, limits.low_speed_seconds);
  curl_easy_setopt(h.get(), CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_bytes));
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h.get(), CURLOPT_USERAGENT, fmt::format("quorel-vidor/{}", build::version).c_str());
#ifdef QV_TEST_BUILD
  auto routing = apply_test_routing(h.get());
#endif
  CURLcode rc = curl_easy_perform(h.get());
  if (sink.over || rc == CURLE_FILESIZE_EXCEEDED)
    return err(fmt::format("the download from {} is larger than {} bytes", url, limits.max_bytes));
  if (rc != CURLE_OK) {
    std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    return err(fmt::format("error sending request for url ({}): {}", url, detail));
  }
  FetchResponse out;
  curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &out.status);
  out.body = std::move(sink.body);
  return out;
}

}  // namespace qv::platform
