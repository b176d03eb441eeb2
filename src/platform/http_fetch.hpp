// What the updater needs of an HTTPS download: the limits of one fetch, its
// answer, and the function that makes it. The libcurl implementation is
// net::https_fetch (src/net/http_client.hpp); the updater receives it, so
// this layer links no HTTP client of its own.
#pragma once

#include <cstdint>
#include <functional>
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

// GET `url`. Any status is an answer; a transport failure, a body above the
// cap or a stall is an error with the transfer's text.
using Fetch = std::function<Result<FetchResponse, std::string>(const std::string& url, const FetchLimits& limits)>;

// "HTTP status 404 for https://…": the text for an answer that is a failure.
std::string http_status_text(long status, const std::string& url);

}  // namespace qv::platform
