/*
 * Builds the one error text for an unwanted HTTP status.
 */
#include "platform/http_fetch.hpp"

#include <fmt/format.h>

namespace qv::platform {

std::string http_status_text(long status, const std::string& url) {
  return fmt::format("HTTP status {} for {}", status, url);
}

}  // namespace qv::platform
