/*
 * Reduces hosts, URLs, server records and network addresses to canonical texts, so that different
 * spellings of one place compare equal as plain strings. Host text from each source passes through
 * canonical_host, and host_key then adds the port; parse_host_key, page_host_key and item_hosts
 * all end in that pair. IP addresses go another way: network_key cuts one to its /24 or /64, while
 * in_chosen_networks compares addresses with written networks by prefix. Input that does not fit
 * yields nullopt or is left out of the resulting list. Nothing is remembered between calls.
 */
#include "agent_access/matchers.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "agent_access/text.hpp"
#include "common/url.hpp"

namespace qv::agent_access {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Optional '+', then one or more digits; the value saturates above `cap`.
std::optional<std::uint64_t> unsigned_text(std::string_view text, std::uint64_t cap) {
  // Only one sign is dropped: "+443" reads as 443, "++1" fails on the second sign, and a lone "+"
  // fails the empty test below.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    // Clamping at each digit keeps long input from overflowing. With cap 65535, "99999" reaches
    // 9999 and then stops at 65536, and further digits leave it there.
    value = std::min<std::uint64_t>(value * 10 + static_cast<std::uint64_t>(c - '0'), cap + 1);
  }
  return value;
}

// Expects text already in lower case, since a capital letter is refused like any other foreign
// character.
bool is_host_name(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  std::size_t pos = 0;
  while (true) {
    std::size_t dot = name.find('.', pos);
    std::string_view label = name.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
    if (label.size() > 63) return false;
    // The empty test has to come first, because front() and back() are undefined on an empty
    // label.
    if (!label.empty() && (label.front() == '-' || label.back() == '-')) return false;
    for (char c : label)
      if (!((c >= 'a' && c <= 'z') || is_digit(c) || c == '-')) return false;
    // No dot after this label means it was the last one; "localhost" is accepted after a single
    // round.
    if (dot == std::string_view::npos) return true;
    pos = dot + 1;
  }
}

void add_unique(std::vector<std::string>& list, std::string key) {
  // Searching the vector, rather than using a set, keeps the keys in the order they were first
  // seen.
  if (std::find(list.begin(), list.end(), key) == list.end()) list.push_back(std::move(key));
}

// Any JSON shape may be passed, so callers can probe nested values without checking them first.
// The pointer refers into the object and lasts only as long as that object stays unchanged.
const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

std::optional<std::uint64_t> non_negative_integer(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // The JSON library holds signed and unsigned integers as separate kinds, so a signed 5 arrives
  // here. A float such as 5.0 is neither and gives nullopt.
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

std::optional<std::string> canonical_host(std::string_view text) {
  std::string host;
  host.reserve(text.size());
  for (char c : text) {
    // The cast matters where char is signed: a byte above 0x7F would be negative there and slip
    // past the comparison.
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
    host += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  if (!host.empty() && host.back() == '.') host.pop_back();
  // Brackets are peeled only for the IP attempt. The name test below still sees them in host, so
  // "[example.com]" is refused while "[::1]" becomes "::1".
  std::string_view bare = host;
  while (!bare.empty() && bare.front() == '[') bare.remove_prefix(1);
  while (!bare.empty() && bare.back() == ']') bare.remove_suffix(1);
  if (auto ip = parse_ip(bare)) return ip_text(*ip);
  if (!is_host_name(host)) return std::nullopt;
  return host;
}

std::string host_key(std::string_view canonical, std::uint16_t port) {
  // Without brackets, "::1" with port 8443 would read "::1:8443", which is itself a valid address.
  std::string key = canonical.find(':') != std::string_view::npos ? fmt::format("[{}]", canonical)
                                                                  : std::string(canonical);
  // Leaving out 443 gives "example.com" and "example.com:443" the same key.
  if (port != 443) key += fmt::format(":{}", port);
  return key;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  auto value = unsigned_text(text, 65535);
  // Values above the cap come back as 65536 and stop here. Port 0 passes, so a caller that cannot
  // use it has to refuse it, as explicit_port does below.
  if (!value || *value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

std::optional<std::string> parse_host_key(std::string_view text) {
  text = trim_space(text);
  if (text.empty() || text.size() > 260) return std::nullopt;
  // Outer spaces are already trimmed, so a space found here is inside the text. A full URL fails
  // on its '/'.
  if (text.find_first_of(" \t/?#@*\\") != std::string_view::npos) return std::nullopt;
  std::string_view host;
  std::uint16_t port = 443;
  // Sets port only on success. "example.com:" has no digits after the colon and is refused rather
  // than given 443.
  auto explicit_port = [&](std::string_view digits) {
    auto p = parse_port(digits);
    if (!p || *p == 0) return false;
    port = *p;
    return true;
  };
  if (text.front() == '[') {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // For "[::1]:8443" close is 4, so host is the three characters "::1" and rest is ":8443".
    host = text.substr(1, close - 1);
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty() && (rest.front() != ':' || !explicit_port(rest.substr(1)))) return std::nullopt;
  } else {
    auto colons = std::count(text.begin(), text.end(), ':');
    // Outside brackets, the last group of an IPv6 address cannot be told from a port, so such an
    // address must be bracketed.
    if (colons >= 2) return std::nullopt;
    if (colons == 1) {
      std::size_t colon = text.find(':');
      host = text.substr(0, colon);
      if (!explicit_port(text.substr(colon + 1))) return std::nullopt;
    } else {
      host = text;
    }
  }
  auto canonical = canonical_host(host);
  if (!canonical) return std::nullopt;
  return host_key(*canonical, port);
}

std::optional<std::string> page_host_key(const std::optional<std::string>& url) {
  if (!url) return std::nullopt;
  auto parsed = parse_url_host(*url);
  // The test is on the scheme and not the port: wss also defaults to 443 but gets no key.
  if (!parsed || parsed->scheme != "https") return std::nullopt;
  return host_key(parsed->host, parsed->port);
}

std::optional<ServerAddress> parse_addresses(const Json& fields) {
  const Json* addresses = member(fields, "addresses");
  if (!addresses || !addresses->is_array()) return std::nullopt;
  static const Json no_services = Json::array();
  const Json* services = member(fields, "services");
  // A missing list is treated as an empty one, so a single test below covers both. The stand-by
  // array is static so that the pointer stays valid.
  if (!services || !services->is_array()) services = &no_services;
  if (services->empty()) return std::nullopt;

  const Json* service = &services->front();
  // The first database service wins wherever it stands: among ssh, mysql and postgres, mysql is
  // taken. With no database in the list, the first service stays chosen.
  for (const Json& s : *services) {
    const Json* p = member(s, "protocol");
    if (p && p->is_string() && (*p == "postgres" || *p == "mysql")) {
      service = &s;
      break;
    }
  }
  ServerAddress out;
  if (const Json* p = member(*service, "protocol"); p && p->is_string()) out.protocol = p->get<std::string>();

  std::size_t index = 0;
  if (const Json* a = member(*service, "address")) {
    if (auto i = non_negative_integer(*a); i && *i < addresses->size()) index = static_cast<std::size_t>(*i);
  }
  const Json* host = member((*addresses)[index], "host");
  if (!host || !host->is_string()) return std::nullopt;
  auto canonical = canonical_host(host->get_ref<const std::string&>());
  if (!canonical) return std::nullopt;
  out.host = *canonical;

  // A stored port above 65535 names no port at all; it is refused rather
  // than wrapped into some other port.
  std::optional<std::uint64_t> port;
  const Json* p = member(*service, "port");
  if (p && p->is_number_integer()) {
    port = non_negative_integer(*p);
  } else if (p && p->is_string()) {
    // The text "70000" comes back as 65536, so it meets the range check below instead of falling
    // back to a default port.
    port = unsigned_text(p->get_ref<const std::string&>(), 65535);
  }
  // Reached when the port is absent or unreadable, a negative number included. Only the two
  // database protocols have a default; another service without a port gives no address.
  if (!port) {
    if (out.protocol == "postgres") port = 5432;
    else if (out.protocol == "mysql") port = 3306;
    else return std::nullopt;
  }
  if (*port > 65535) return std::nullopt;
  out.port = static_cast<std::uint16_t>(*port);
  return out;
}

// Entries that cannot be parsed are skipped and the rest kept, so one bad URL does not cost an
// item its other hosts. An unknown item type gives an empty list.
std::vector<std::string> item_hosts(std::string_view item_type, const Json& fields) {
  std::vector<std::string> hosts;
  auto strings_of = [&](const char* key, auto&& take) {
    const Json* list = member(fields, key);
    if (!list || !list->is_array()) return;
    for (const Json& v : *list)
      if (v.is_string()) take(v.get_ref<const std::string&>());
  };
  if (item_type == "api_secret") {
    strings_of("allowed_hosts", [&](const std::string& s) {
      if (auto key = parse_host_key(s)) add_unique(hosts, std::move(*key));
    });
  } else if (item_type == "server") {
    if (auto address = parse_addresses(fields)) add_unique(hosts, host_key(address->host, address->port));
  } else if (item_type == "login") {
    strings_of("urls", [&](const std::string& s) {
      if (auto url = parse_url_host(s)) add_unique(hosts, host_key(url->host, url->port));
    });
  }
  return hosts;
}

std::string network_key(const IpAddress& address) {
  IpAddress net = address;
  if (address.family == IpAddress::Family::V4) {
    net.bytes[3] = 0;
    return ip_text(net) + "/24";
  }
  // The first 8 bytes are the 64 prefix bits that stay; the rest identify the machine within the
  // network.
  std::fill(net.bytes.begin() + 8, net.bytes.end(), std::uint8_t{0});
  return ip_text(net) + "/64";
}

std::vector<std::string> network_keys(const std::vector<IpAddress>& addresses) {
  std::vector<std::string> keys;
  keys.reserve(addresses.size());
  // Gives one key per address in the same order, so two addresses in one network leave a repeated
  // key.
  for (const auto& a : addresses) keys.push_back(network_key(a));
  return keys;
}

// One address inside one network is enough. If either list is empty the answer is false.
bool in_chosen_networks(const std::vector<IpAddress>& addresses, const std::vector<std::string>& networks) {
  for (const auto& address : addresses) {
    for (const auto& raw : networks) {
      std::string_view text = trim_space(raw);
      std::size_t slash = text.find('/');
      // Without a slash, substr gets npos and takes the whole text, and length stays at the full
      // address.
      auto network = parse_ip(text.substr(0, slash));
      if (!network || network->family != address.family) continue;
      int length = address.bit_length();
      if (slash != std::string_view::npos) {
        // An unreadable length means the whole address; a readable one
        // beyond the family's size never covers anything.
        if (auto v = unsigned_text(text.substr(slash + 1), 255)) {
          // The reading cap of 255 lies above both families' sizes, so "/999" arrives as 256 and
          // still fails this test.
          if (*v > static_cast<std::uint64_t>(address.bit_length())) continue;
          length = static_cast<int>(*v);
        }
      }
      if (same_prefix(address, *network, length)) return true;
    }
  }
  return false;
}

std::vector<IpAddress> local_outbound_address(platform::OutboundAddresses& system) { return system.find(); }

}  // namespace qv::agent_access

namespace qv::agent_access {

std::optional<UrlHost> parse_url_host(std::string_view text) {
  auto url = url::Url::parse(text);
  if (!url || url->has_credentials() || url->host().empty()) return std::nullopt;
  // Only these schemes have a port without one being written.
  std::optional<std::uint16_t> port = url->port();
  if (!port) {
    const std::string& s = url->scheme();
    if (s == "http" || s == "ws") port = 80;
    else if (s == "https" || s == "wss") port = 443;
    else if (s == "ftp") port = 21;
    else return std::nullopt;
  }
  // Uses the same canonical form as parse_host_key, so a host taken from a URL and one typed by
  // hand give equal keys.
  auto host = canonical_host(url->host());
  if (!host) return std::nullopt;
  return UrlHost{url->scheme(), std::move(*host), *port};
}

}  // namespace qv::agent_access
