/*
 * Turns URL text into the host, port and path a DevTools connection needs, refusing what does not
 * name this computer. check_devtools_url makes that decision; devtools_url runs it for the verdict
 * alone and hands back the trimmed text. Hosts are compared and stored without IPv6 brackets, and
 * host_port puts them back.
 */
#include "bridge/browser/devtools_address.hpp"

#include "common/url.hpp"

namespace qv::bridge::browser {

namespace {

BridgeError not_loopback(std::string message) { return bridge_error("cdp_url_not_loopback", std::move(message)); }

std::string unbracketed(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

}  // namespace

std::string host_of(std::string_view text) {
  auto parsed = url::Url::parse(text);
  if (!parsed) return {};
  return unbracketed(parsed->host());
}

Result<DevtoolsAddress, BridgeError> check_devtools_url(std::string_view text, std::string_view scheme) {
  auto parsed = url::Url::parse(text);
  if (!parsed) return err(not_loopback("the DevTools URL is not a URL"));
  if (parsed->scheme() != scheme) return err(not_loopback("the DevTools URL must be " + std::string(scheme) + "://"));
  std::string host = unbracketed(parsed->host());
  if (host != "127.0.0.1" && host != "localhost" && host != "::1")
    return err(not_loopback("the DevTools URL must name 127.0.0.1, localhost or ::1"));
  if (parsed->has_credentials()) return err(not_loopback("the DevTools URL must not carry credentials"));
  DevtoolsAddress address{std::move(host), parsed->port().value_or(80), parsed->path()};
  if (address.path.empty()) address.path = "/";
  if (parsed->query()) address.path += "?" + *parsed->query();
  return address;
}

Result<std::string, BridgeError> devtools_url(std::string_view value) {
  if (value.empty()) return err(not_loopback("the DevTools URL is not configured"));
  QV_TRY(check_devtools_url(value, "http"));
  while (!value.empty() && value.back() == '/') value.remove_suffix(1);
  return std::string(value);
}

std::string host_port(std::string_view host, std::uint16_t port) {
  // The port comes separately, so a colon in the host can only mean IPv6: "::1" with 9222 gives
  // "[::1]:9222".
  std::string out = host.find(':') != std::string_view::npos ? "[" + std::string(host) + "]" : std::string(host);
  return out + ":" + std::to_string(port);
}

}  // namespace qv::bridge::browser
