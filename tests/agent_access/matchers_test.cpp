/*
 * Checks the text and address helpers that turn hosts, ports, page URLs, item fields and IP
 * addresses into one comparable form. Most tests are tables of an input and its expected form,
 * where nullopt means the input is refused. Hosts are lower-cased and lose the default port 443,
 * so that two spellings of one place compare equal. Later tests build on the earlier forms: item
 * hosts use the host keys, and network matching uses parsed addresses. The last test also asks the
 * real system for its addresses, so it checks limits and not fixed values.
 */
#include "agent_access/matchers.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "agent_access/ip_text.hpp"
#include "platform/testing/fixed_outbound_addresses.hpp"

namespace qv::agent_access {
namespace {

using std::nullopt;
using Opt = std::optional<std::string>;

struct TextCase {
  std::string input;
  Opt expected;
};

// Covers a bare host without a port. One trailing dot and any outer brackets are removed, and IPv6
// text is rewritten in its short form. Empty labels as in "a..b" pass, but a label may not start
// or end with a dash.
TEST(JudgeMatchers, CanonicalHost) {
  const TextCase cases[] = {
      {"Example.COM.", "example.com"},
      {"example.com", "example.com"},
      {"[::1]", "::1"},
      {"[[2001:DB8:0:0:0:0:0:5]]", "2001:db8::5"},
      {"010.1.1.1", "010.1.1.1"},  // not an address (leading zero), but a valid name
      {"192.168.001.1", "192.168.001.1"},
      {"10.0.0.1", "10.0.0.1"},
      {"a..b", "a..b"},
      {".a", ".a"},
      {"-a.com", nullopt},
      {"a-.com", nullopt},
      {"under_score.com", nullopt},
      {"b\xC3\xBC" "cher.de", nullopt},
      {"", nullopt},
      {".", nullopt},
      {std::string(63, 'a') + ".com", std::string(63, 'a') + ".com"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical_host(c.input), c.expected) << c.input;
  // One character over the limit of 63 for a label.
  EXPECT_EQ(canonical_host(std::string(64, 'a')), nullopt);
  EXPECT_EQ(canonical_host(std::string(253, 'a')), nullopt);  // one label over 63
  // Three labels of 63, one of 61 and three dots make 189 + 61 + 3 = 253, the longest name
  // accepted, with no label over its own limit.
  std::string name_253 = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                         std::string(61, 'd');
  ASSERT_EQ(name_253.size(), 253u);
  EXPECT_EQ(canonical_host(name_253), name_253);
  EXPECT_EQ(canonical_host(name_253 + "."), name_253);  // the trailing dot does not count
  // The last label grows to 62, still a valid length, so it is the total of 254 that is refused.
  EXPECT_EQ(canonical_host(name_253 + "d"), nullopt);
}

// Covers a host with an optional port, as a person would type it. An IPv6 address needs brackets
// here, since in "::1" the port could not be told from the address. Port 443 is dropped and other
// ports are kept, so "example.com:443" and "example.com" give the same key.
TEST(JudgeMatchers, ParseHostKey) {
  const TextCase cases[] = {
      {"example.com", "example.com"},
      {"EXAMPLE.com", "example.com"},
      {"example.com:443", "example.com"},
      {"  example.com  ", "example.com"},
      {"db.example.com:5432", "db.example.com:5432"},
      {"db.example.com:+5432", "db.example.com:5432"},
      {"[::1]", "[::1]"},
      {"[::1]:8443", "[::1]:8443"},
      {"[2001:db8::5]:8443", "[2001:db8::5]:8443"},
      {"[::1]:443", "[::1]"},
      {"[::1]x", nullopt},
      {"[::1", nullopt},
      {"::1", nullopt},
      {"a:1:2", nullopt},
      {"example.com:0", nullopt},
      {"example.com:", nullopt},
      {"example.com:+", nullopt},
      {"example.com:-1", nullopt},
      {"example.com:65535", "example.com:65535"},
      {"example.com:65536", nullopt},
      {"user@example.com", nullopt},
      {"exa mple.com", nullopt},
      {"example.com/path", nullopt},
      {"*.example.com", nullopt},
      {"example.com?", nullopt},
      {"example.com#x", nullopt},
      {"a\\b", nullopt},
      {"b\xC3\xBC" "cher.de", nullopt},
      {"10.0.0.1:8080", "10.0.0.1:8080"},
      {":80", nullopt},
      {"", nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_host_key(c.input), c.expected) << c.input;
  EXPECT_EQ(parse_host_key(std::string(261, 'a')), nullopt);
}

// Reads digits with an optional plus sign. The limit is on the value and not on the length:
// "0065535" passes, and a number too long for any integer type must be refused and not wrap round
// to a small port.
TEST(JudgeMatchers, ParsePort) {
  // Zero is a readable number here; it is the host key that refuses it, as "example.com:0" shows.
  EXPECT_EQ(parse_port("0"), 0);
  EXPECT_EQ(parse_port("+5432"), 5432);
  EXPECT_EQ(parse_port("65535"), 65535);
  EXPECT_EQ(parse_port("0065535"), 65535);
  for (const char* bad : {"", "+", "-", "-1", "65536", "99999999999999999999999", "5x", " 5"})
    EXPECT_EQ(parse_port(bad), nullopt) << bad;
}

// A page must be https and have no user part, while parse_url_host also accepts other schemes and
// reports the port that the scheme implies.
TEST(JudgeMatchers, PageAndUrlHosts) {
  EXPECT_EQ(page_host_key(std::string("https://Example.com/login")), "example.com");
  EXPECT_EQ(page_host_key(std::string("https://example.com:8443/")), "example.com:8443");
  EXPECT_EQ(page_host_key(std::string("https://[2001:db8::5]:8443/")), "[2001:db8::5]:8443");
  EXPECT_EQ(page_host_key(std::string("http://example.com/")), nullopt);
  EXPECT_EQ(page_host_key(std::string("https://user@example.com/")), nullopt);
  EXPECT_EQ(page_host_key(std::string("https://user:pw@example.com/")), nullopt);
  EXPECT_EQ(page_host_key(std::string("not a url")), nullopt);
  EXPECT_EQ(page_host_key(std::nullopt), nullopt);
  // A host with a non-ASCII letter, refused as a host text, passes inside a
  // URL in the ASCII form the URL parser gives it.
  EXPECT_EQ(parse_host_key("b\xC3\xBC" "cher.de"), nullopt);
  // The literal is split because a hex escape takes in every hex digit that follows, and the c of
  // "cher" is one.
  EXPECT_EQ(page_host_key(std::string("https://B\xC3\x9C" "cher.de/login")), "xn--bcher-kva.de");

  auto ws = parse_url_host("ws://example.com/socket");
  ASSERT_TRUE(ws);
  EXPECT_EQ(ws->port, 80);
  auto ftp = parse_url_host("ftp://files.example.com/");
  ASSERT_TRUE(ftp);
  EXPECT_EQ(ftp->port, 21);
  // Without a known default port there is nothing to match against, so the URL is refused until it
  // names its port.
  EXPECT_EQ(parse_url_host("ssh://example.com/"), nullopt);  // no default port
  auto ssh = parse_url_host("ssh://example.com:22/");
  ASSERT_TRUE(ssh);
  // Joining the two parts again keeps port 22, as only 443 is left out.
  EXPECT_EQ(host_key(ssh->host, ssh->port), "example.com:22");
}

// Collects the hosts that an item may be used for. Entries that cannot be read are skipped one by
// one and do not spoil the rest.
TEST(JudgeMatchers, ItemHosts) {
  // Seven entries give three hosts. The third repeats the first once lower-cased, and the number,
  // the URL with a user part and the plain word are dropped. An http URL counts here, with port
  // 80, although page_host_key would refuse it.
  Json login = {{"urls", {"https://example.com/login", "http://example.com", "https://EXAMPLE.com/other", 7,
                          "https://user@x.example/", "nonsense", "http://b\xC3\xBC" "cher.de:8080/"}}};
  EXPECT_EQ(item_hosts("login", login),
            (std::vector<std::string>{"example.com", "example.com:80", "xn--bcher-kva.de:8080"}));

  // The second entry equals the first after lower-casing and dropping 443. Wildcards are not
  // supported, so "*.example.com" adds nothing.
  Json api = {{"allowed_hosts", {"api.example.com", "API.example.com:443", "*.example.com", 5, "[::1]:8443"}}};
  EXPECT_EQ(item_hosts("api_secret", api), (std::vector<std::string>{"api.example.com", "[::1]:8443"}));
  // A bare string in place of the list gives no hosts; it is not taken as a list of one.
  EXPECT_TRUE(item_hosts("api_secret", Json{{"allowed_hosts", "api.example.com"}}).empty());

  // The service names no port, so the postgres default 5432 is filled in.
  Json server = {{"addresses", Json::array({Json{{"host", "DB.example.com"}}})},
                 {"services", Json::array({Json{{"protocol", "postgres"}}})}};
  EXPECT_EQ(item_hosts("server", server), (std::vector<std::string>{"db.example.com:5432"}));
  // The fields do hold URLs, but the item type decides which fields are read, and a note has none.
  EXPECT_TRUE(item_hosts("secure_note", login).empty());
  EXPECT_TRUE(item_hosts("login", Json::object()).empty());
}

// Picks one service and one address out of a server's lists. A database service wins over ssh even
// when ssh comes first. A port that cannot be read falls back to the protocol's default, while a
// readable one above 65535 leaves the server without an address.
TEST(JudgeMatchers, ParseAddresses) {
  // Services and addresses are given as lists of objects, spelt out so that
  // no brace initialiser is read as anything else.
  auto obj = [](std::initializer_list<std::pair<const char*, Json>> members) {
    // Starts as an object, so that an empty member list still gives {} and not null.
    Json o = Json::object();
    for (const auto& [k, v] : members) o[k] = v;
    return o;
  };
  // Two different hosts, so that a case can tell index 1 from the fall-back to the first entry.
  const Json two_addresses = Json::array({obj({{"host", "db.example.com"}}), obj({{"host", "10.0.0.2"}})});
  // Null stands for "use two_addresses", because a default argument cannot use a local variable.
  auto server = [&](std::vector<Json> services, Json addresses = Json()) {
    if (addresses.is_null()) addresses = two_addresses;
    return obj({{"addresses", addresses}, {"services", Json(services)}});
  };
  struct Case {
    const char* what;
    Json fields;
    std::optional<ServerAddress> expected;
  };
  const Case cases[] = {
      {"ssh then mysql chooses mysql",
       server({obj({{"protocol", "ssh"}, {"port", 22}}), obj({{"protocol", "mysql"}})}),
       ServerAddress{"db.example.com", 3306, "mysql"}},
      {"only ssh with a port", server({obj({{"protocol", "ssh"}, {"port", 22}})}), ServerAddress{"db.example.com", 22, "ssh"}},
      {"only ssh without a port", server({obj({{"protocol", "ssh"}})}), nullopt},
      {"address index out of range uses the first",
       server({obj({{"protocol", "postgres"}, {"address", 5}})}), ServerAddress{"db.example.com", 5432, "postgres"}},
      {"address index 1", server({obj({{"protocol", "postgres"}, {"address", 1}})}), ServerAddress{"10.0.0.2", 5432, "postgres"}},
      {"port string with plus", server({obj({{"protocol", "postgres"}, {"port", "+5433"}})}),
       ServerAddress{"db.example.com", 5433, "postgres"}},
      {"port string with a letter falls back", server({obj({{"protocol", "postgres"}, {"port", "54x"}})}),
       ServerAddress{"db.example.com", 5432, "postgres"}},
      {"negative port falls back", server({obj({{"protocol", "mysql"}, {"port", -1}})}),
       ServerAddress{"db.example.com", 3306, "mysql"}},
      {"port above 65535 is no port", server({obj({{"protocol", "postgres"}, {"port", 70000}})}), nullopt},
      {"port string above 65535 is no port", server({obj({{"protocol", "postgres"}, {"port", "70000"}})}), nullopt},
      {"protocol not a string", server({obj({{"protocol", 5}, {"port", 1}})}), ServerAddress{"db.example.com", 1, ""}},
      {"no services", server({}), nullopt},
      {"addresses not an array", obj({{"addresses", "x"}, {"services", Json::array({obj({{"protocol", "postgres"}})})}}), nullopt},
      {"host not a host", server({obj({{"protocol", "postgres"}})}, Json::array({obj({{"host", "a b"}})})), nullopt},
      {"address not an object", server({obj({{"protocol", "postgres"}})}, Json::array({"db.example.com"})), nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_addresses(c.fields), c.expected) << c.what;
}

// Reports a bad literal and carries on with a default address. The fatal ASSERT form cannot be
// used here, as it returns without a value.
IpAddress ip(const char* text) {
  auto parsed = parse_ip(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(IpAddress{});
}

TEST(JudgeMatchers, IpTextIsStandard) {
  const std::pair<const char*, const char*> cases[] = {
      {"2001:DB8:0:0:0:0:0:5", "2001:db8::5"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
      {"::192.0.2.1", "::c000:201"},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"0.0.0.0", "0.0.0.0"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(ip_text(ip(in)), out) << in;
  // Brackets are refused here although canonical_host accepts them, so they must be taken off
  // before an address is parsed.
  for (const char* bad : {"1.2.3", "1.2.3.4.5", "256.1.1.1", "01.1.1.1", "1:2:3:4:5:6:7:8:9", "1:::2", ":1::",
                          "1::2::3", "fe80::1%eth0", "12345::", "[::1]", "", "::1.2.3"})
    EXPECT_EQ(parse_ip(bad), nullopt) << bad;
}

// Names the network around an address, /24 for IPv4 and /64 for IPv6, with the host bits set to
// zero. The keys follow the order of the addresses.
TEST(JudgeMatchers, NetworkKeys) {
  EXPECT_EQ(network_keys({ip("192.168.1.77"), ip("2001:db8:1:2::7")}),
            (std::vector<std::string>{"192.168.1.0/24", "2001:db8:1:2::/64"}));
  // The lower four groups are all non-zero, which shows that the whole second half is cleared.
  EXPECT_EQ(network_keys({ip("2001:db8:1:2:aaaa:bbbb:cccc:dddd")}), (std::vector<std::string>{"2001:db8:1:2::/64"}));
  EXPECT_TRUE(network_keys({}).empty());
}

TEST(JudgeMatchers, InChosenNetworks) {
  struct Case {
    const char* address;
    std::vector<std::string> networks;
    bool expected;
  };
  const Case cases[] = {
      {"10.1.2.3", {"10.0.0.0/8"}, true},
      {"11.0.0.1", {"10.0.0.0/8"}, false},
      {"10.0.0.7", {"10.0.0.7"}, true},
      {"10.0.0.8", {"10.0.0.7"}, false},
      {"10.0.0.7", {" 10.0.0.7 "}, true},
      {"10.0.0.8", {"10.0.0.0/x"}, false},  // unreadable length: the whole address
      {"10.0.0.0", {"10.0.0.0/x"}, true},
      {"10.1.2.3", {"10.0.0.0/+8"}, true},
      {"10.0.0.0", {"10.0.0.0/33"}, false},
      {"10.0.0.0", {"10.0.0.0/300"}, false},
      {"1.2.3.4", {"0.0.0.0/0"}, true},
      {"1.2.3.4", {"::/0"}, false},
      {"2001:db8::1", {"::/0"}, true},
      {"2001:db8::1", {"0.0.0.0/0"}, false},
      {"2001:db8:1:2::7", {"2001:db8:1::/48"}, true},
      {"2001:db8:2:2::7", {"2001:db8:1::/48"}, false},
      {"2001:db8::1", {"2001:db8::/129"}, false},
      {"192.168.1.5", {"junk", "192.168.0.0/23"}, true},
      {"192.168.1.5", {"192.168.0.0/24"}, false},
  };
  // The failure text reads the first network, so each case needs at least one.
  for (const auto& c : cases)
    EXPECT_EQ(in_chosen_networks({ip(c.address)}, c.networks), c.expected) << c.address << " in " << c.networks[0];
  // With no address known, even ranges that cover everything do not match.
  EXPECT_FALSE(in_chosen_networks({}, {"0.0.0.0/0", "::/0"}));
  // One address inside a range is enough; the IPv4 address here matches nothing.
  EXPECT_TRUE(in_chosen_networks({ip("1.2.3.4"), ip("2001:db8::1")}, {"2001:db8::/32"}));
}

TEST(JudgeMatchers, OutboundAddressesComeFromTheSystemQuery) {
  platform::testing::FixedOutboundAddresses none;
  EXPECT_TRUE(local_outbound_address(none).empty());
  platform::testing::FixedOutboundAddresses both({ip("192.168.1.5"), ip("2001:db8::5")});
  EXPECT_EQ(local_outbound_address(both).size(), 2u);

  // The real query never answers loopback or unspecified addresses, and at
  // most one address per family, IPv4 first.
  auto system = platform::system_outbound_addresses();
  auto found = system->find();
  // An upper bound and not an exact count, since a computer may have no network or just one
  // family.
  ASSERT_LE(found.size(), 2u);
  for (const auto& a : found) {
    EXPECT_NE(ip_text(a), "0.0.0.0");
    EXPECT_NE(ip_text(a), "::");
    EXPECT_NE(ip_text(a), "::1");
    if (a.family == IpAddress::Family::V4) {
      EXPECT_NE(a.bytes[0], 127);
    }
  }
  // The order can be seen only when both families were found.
  if (found.size() == 2) {
    EXPECT_EQ(found[0].family, IpAddress::Family::V4);
    EXPECT_EQ(found[1].family, IpAddress::Family::V6);
  }
}

}  // namespace
}  // namespace qv::agent_access
