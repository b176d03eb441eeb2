// IP addresses as texts: strict parsing (dotted decimal, RFC 4291 forms
// without zone ids) and the standard text form (RFC 5952 for IPv6).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/outbound_addresses.hpp"

namespace qv::agent_access {

using platform::IpAddress;

// Four decimal numbers of at most 255 with no leading zero; nothing else.
std::optional<IpAddress> parse_ipv4(std::string_view text);
// Hex groups with at most one "::" and an optional dotted IPv4 tail; no
// brackets, no zone id.
std::optional<IpAddress> parse_ipv6(std::string_view text);
std::optional<IpAddress> parse_ip(std::string_view text);

// Dotted decimal for IPv4; for IPv6 lower-case groups without leading
// zeros, the longest run (the first of equals) of two or more zero groups
// as "::", and an IPv4-mapped address with its dotted tail.
std::string ip_text(const IpAddress& ip);

// Whether the first `bits` bits of the two addresses are equal (same
// family assumed).
bool same_prefix(const IpAddress& a, const IpAddress& b, int bits);

}  // namespace qv::agent_access
