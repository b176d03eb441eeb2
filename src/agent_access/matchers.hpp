// How hosts, server endpoints and networks are compared: everything goes
// through host keys ("example.com", "db.example.com:5432", "[::1]:8443") and
// network keys ("192.168.1.0/24", "2001:db8:1:2::/64"); raw texts are never
// compared.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent_access/ip_text.hpp"
#include "platform/outbound_addresses.hpp"

namespace qv::agent_access {

using Json = nlohmann::json;

// A JSON integer that is not negative, whichever integer kind holds it.
std::optional<std::uint64_t> non_negative_integer(const Json& value);

// An IP address in its standard form (no brackets), or a lower-case host
// name without a trailing dot.
std::optional<std::string> canonical_host(std::string_view text);
// The host, bracketed when it holds ':', then ":port" unless the port is 443.
std::string host_key(std::string_view canonical, std::uint16_t port);
std::optional<std::uint16_t> parse_port(std::string_view text);
// host, host:port or [IPv6]:port; no wildcard, no user part, no path.
std::optional<std::string> parse_host_key(std::string_view text);

struct UrlHost {
  std::string scheme;
  std::string host;  // canonical
  std::uint16_t port = 0;
};
std::optional<UrlHost> parse_url_host(std::string_view url);
// Only an https page has a key.
std::optional<std::string> page_host_key(const std::optional<std::string>& url);

struct ServerAddress {
  std::string host;  // canonical
  std::uint16_t port = 0;
  std::string protocol;
  bool operator==(const ServerAddress&) const = default;
};
std::optional<ServerAddress> parse_addresses(const Json& fields);

// An item's own host keys, by its kind, in order of first appearance.
std::vector<std::string> item_hosts(std::string_view item_type, const Json& fields);

std::string network_key(const IpAddress& address);
std::vector<std::string> network_keys(const std::vector<IpAddress>& addresses);
bool in_chosen_networks(const std::vector<IpAddress>& addresses, const std::vector<std::string>& networks);

// The computer's outbound addresses, IPv4 first.
std::vector<IpAddress> local_outbound_address(platform::OutboundAddresses& system);

}  // namespace qv::agent_access
