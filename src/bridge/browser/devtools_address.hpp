// The addresses of the agent's browser: the DevTools endpoint a person names
// in QUOREL_CDP_URL, the WebSocket of a tab, and the host a page is on.
//
// Whoever holds the DevTools socket drives the browser and sees what is typed
// into it, so only the loopback address is ever accepted, and a URL that
// carries credentials is refused before anything is sent.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "ipc/bridge_error.hpp"

namespace qv::bridge::browser {

// A DevTools URL that passed check_devtools_url.
struct DevtoolsAddress {
  std::string host;        // "127.0.0.1", "localhost" or "::1"
  std::uint16_t port = 80;
  std::string path;        // "/" when empty, then "?" and the query when there is one
  bool operator==(const DevtoolsAddress&) const = default;
};

// The URL's host: a domain in lower case, an IPv4 address in dotted form, an
// IPv6 address without brackets; "" when the text is no URL or has no host.
std::string host_of(std::string_view url);

// `scheme` is "http" for the endpoint and "ws" for a tab's socket. Every
// failure is cdp_url_not_loopback.
Result<DevtoolsAddress, BridgeError> check_devtools_url(std::string_view url, std::string_view scheme);

// The endpoint text of QUOREL_CDP_URL's value: checked, every trailing "/" removed.
Result<std::string, BridgeError> devtools_url(std::string_view value);

// "host:port" for a Host header; an IPv6 host in brackets.
std::string host_port(std::string_view host, std::uint16_t port);

}  // namespace qv::bridge::browser
