// A bounded HTTPS GET through libcurl, for downloads from the release host.
//
// Every fetch has a connect limit, a low-speed limit (a stalled body fails
// instead of holding its caller forever) and a size cap; redirects are never
// followed and only https is spoken. In a test build the rig's environment
// may route the product's .test hosts to the local identity-server double and
// name the CA that the double's certificate chains to; the production build
// compiles none of that.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace qv::platform {

struct FetchLimits {
  long connect_timeout_seconds = 15;
  // The transfer fails when fewer than `low_speed_bytes` per second arrive
  // for `low_speed_seconds` in a row.
  long low_speed_bytes = 1;
  long low_speed_seconds = 30;
  std::uint64_t max_bytes = 1 << 20;
};

struct FetchResponse {
  long status = 0;
  std::vector<std::uint8_t> body;
};

// The test rig's environment (the double writes both into its double.env):
// the loopback port the double listens on, and the path of its CA (PEM).
inline constexpr const char* kTestDoublePortEnv = "QV_DOUBLE_PORT";
inline constexpr const char* kTestDoubleCaEnv = "QV_DOUBLE_CA";

// GET `url`. Any status is an answer; a transport failure, a body above the
// cap or a stall is an error with the transfer's text.
Result<FetchResponse, std::string> http_get(const std::string& url, const FetchLimits& limits);

// "HTTP status 404 for https://…": the text for an answer that is a failure.
std::string http_status_text(long status, const std::string& url);

}  // namespace qv::platform
