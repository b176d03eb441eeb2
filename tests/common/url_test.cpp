/*
 * Checks URL parsing and the form encoding of query pairs. Tables give each input text with the
 * parts expected from it, such as the normalised host, port and path, and the serialised form must
 * parse back to an equal Url. Texts that would need guessing are refused. Later tests go on to
 * host kinds, credentials, path segments and queries extended with encoded pairs.
 */
#include "common/url.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qv::url {
namespace {

// A failed parse is recorded with its detail but does not stop the test; an empty Url is returned
// so that the remaining cases still run.
Url parsed(std::string_view text) {
  auto u = Url::parse(text);
  EXPECT_TRUE(u) << text << ": " << (u ? "" : u.error().detail);
  return u ? *u : Url{};
}

TEST(Url, NormalisesWhatAChecksCompares) {
  struct Case {
    const char* text;
    std::string scheme, host;
    // Empty when the text gives no port or gives the scheme's default: https with 443 and http
    // with 80 both drop it from the serialised form and the origin.
    std::optional<std::uint16_t> port;
    std::string path, serialized, origin;
  };
  // Scheme and host go to lower case, while the path keeps its case, as in file.DEB. Dot segments
  // are resolved, so /a/../b/./c becomes /b/c, and non-ASCII bytes are percent-encoded one by one,
  // so é gives %C3%A9. An existing %20 is not encoded again.
  const Case cases[] = {
      {"https://API.Orbiline.TEST/oauth/authorize?client_id=a&x=%20#top", "https", "api.orbiline.test", {},
       "/oauth/authorize", "https://api.orbiline.test/oauth/authorize?client_id=a&x=%20#top",
       "https://api.orbiline.test"},
      {"HTTPS://h.example:443", "https", "h.example", {}, "/", "https://h.example/", "https://h.example"},
      {"http://h.example:80/x", "http", "h.example", {}, "/x", "http://h.example/x", "http://h.example"},
      {"https://h.example:8443/", "https", "h.example", 8443, "/", "https://h.example:8443/",
       "https://h.example:8443"},
      {"http://127.0.0.1:4711/callback?code=1", "http", "127.0.0.1", 4711, "/callback",
       "http://127.0.0.1:4711/callback?code=1", "http://127.0.0.1:4711"},
      {"https://[::1]:9/", "https", "[::1]", 9, "/", "https://[::1]:9/", "https://[::1]:9"},
      {"https://h.example/a/../b/./c", "https", "h.example", {}, "/b/c", "https://h.example/b/c",
       "https://h.example"},
      {"https://h.example/caf\xC3\xA9?q=\xC3\xA9", "https", "h.example", {}, "/caf%C3%A9",
       "https://h.example/caf%C3%A9?q=%C3%A9", "https://h.example"},
      {"https://h.example/file.DEB", "https", "h.example", {}, "/file.DEB", "https://h.example/file.DEB",
       "https://h.example"},
  };
  for (const auto& c : cases) {
    Url u = parsed(c.text);
    EXPECT_EQ(u.scheme(), c.scheme) << c.text;
    EXPECT_EQ(u.host(), c.host) << c.text;
    EXPECT_EQ(u.port(), c.port) << c.text;
    EXPECT_EQ(u.path(), c.path) << c.text;
    EXPECT_EQ(u.serialize(), c.serialized) << c.text;
    EXPECT_EQ(u.origin(), c.origin) << c.text;
    EXPECT_EQ(parsed(u.serialize()), u) << "the serialisation reads back the same: " << c.text;
  }
}

TEST(Url, RefusesWhatItWouldHaveToGuessAt) {
  // Browsers' URL parsers repair some of these, for instance by trimming outer white space or
  // reading a back-slash as a slash; here they are errors. Escapes do not hide a bad host: h%7F is
  // refused for the control character it stands for.
  for (const char* text : {
           "sign in",                         // not a URL at all
           "",                                //
           "/relative/path",                  // no scheme
           "api.orbiline.test/authorize",     // no scheme
           "https://",                        // no host
           "https://h.example/a b",           // white space
           " https://h.example/",             // leading white space
           "https://h.example/\t",            // control character
           "https://h.example\\@evil.test/",  // back-slash
           "https://-\xC3\xA4.example/",     // an international name IDNA refuses
           "https://\xE2\x98\x83.example/",     // a symbol is no letter of a name
           "https://b%C3cher.example/",       // an escape that decodes to no UTF-8
           "https://a\xCD\xBE" "b.example/",    // IDNA maps it to ASCII no host holds (";")
           "https://h.example:99999/",        // port out of range
           "https://999.1.1.1/",              // neither a name nor an address
           "https://h.0x10/",                 //
           "file:/a/../C:/x",                 // a drive, reached by dot segments
           "https://h%7F.example/",           // a control character, escaped
           "https://00.6.6.6%33/",            // an address the escape keeps from normalising
       }) {
    EXPECT_FALSE(Url::parse(text)) << text;
  }
}

TEST(Url, GivesThePartsTheOpeningRulesLookAt) {
  // The host as the rules compare it, and what the export-page rule checks.
  struct Case {
    const char* text;
    std::string host;
    HostKind kind;
    // True when there is a user name or a password, so :pw before the @ counts, but an empty part
    // before the @ does not.
    bool credentials;
  };
  const Case cases[] = {
      {"https://API.ORBILINE.TEST/authorize", "api.orbiline.test", HostKind::Domain, false},
      {"https://evilapi.orbiline.test/", "evilapi.orbiline.test", HostKind::Domain, false},
      {"https://api.orbiline.test.evil.example/", "api.orbiline.test.evil.example", HostKind::Domain, false},
      {"https://localhost./export", "localhost.", HostKind::Domain, false},
      {"https://printer.local/", "printer.local", HostKind::Domain, false},
      {"https://intranet/", "intranet", HostKind::Domain, false},
      {"https://%61pi.orbiline.test/", "api.orbiline.test", HostKind::Domain, false},  // escapes decoded
      {"https://10.0.0.1/", "10.0.0.1", HostKind::Ipv4, false},
      {"https://10.1/", "10.0.0.1", HostKind::Ipv4, false},
      {"https://0x7f.0.0.1/", "127.0.0.1", HostKind::Ipv4, false},
      {"https://1.2.3.4./", "1.2.3.4.", HostKind::Ipv4, false},
      {"https://[2001:db8::1]/", "[2001:db8::1]", HostKind::Ipv6, false},
      {"https://user@export.example/", "export.example", HostKind::Domain, true},
      {"https://:pw@export.example/", "export.example", HostKind::Domain, true},
      {"https://@export.example/", "export.example", HostKind::Domain, false},
      {"file:///etc/passwd", "", HostKind::None, false},
      // The agent-access matchers' cases: a host in another case or with a
      // trailing dot, credentials before a login page's host.
      {"https://Example.com/login", "example.com", HostKind::Domain, false},
      {"https://Example.COM./", "example.com.", HostKind::Domain, false},
      {"https://user:pw@example.com/login", "example.com", HostKind::Domain, true},
      {"https://[2001:DB8::5]:8443/", "[2001:db8::5]", HostKind::Ipv6, false},
      // International names go through IDNA to the ASCII form that is contacted.
      {"https://b\xC3\xBC" "cher.example/", "xn--bcher-kva.example", HostKind::Domain, false},
      {"https://B\xC3\x9C" "CHER.Example/", "xn--bcher-kva.example", HostKind::Domain, false},
      {"https://b%C3%BC" "cher.example/", "xn--bcher-kva.example", HostKind::Domain, false},
      {"https://fa\xC3\x9F.example/", "xn--fa-hia.example", HostKind::Domain, false},
      {"https://xn--bcher-kva.example/", "xn--bcher-kva.example", HostKind::Domain, false},
      {"https://\xEF\xBD\x85\xEF\xBD\x98.example/", "ex.example", HostKind::Domain, false},  // full-width letters
  };
  for (const auto& c : cases) {
    Url u = parsed(c.text);
    EXPECT_EQ(u.host(), c.host) << c.text;
    EXPECT_EQ(u.host_kind(), c.kind) << c.text;
    EXPECT_EQ(u.has_credentials(), c.credentials) << c.text;
  }
  Url international = parsed("https://b\xC3\xBC" "cher.example:8443/a?q#f");
  EXPECT_EQ(international.serialize(), "https://xn--bcher-kva.example:8443/a?q#f");
  EXPECT_EQ(international.origin(), "https://xn--bcher-kva.example:8443");
  EXPECT_EQ(parsed(international.serialize()), international);

  Url with_user = parsed("https://u:p@h.example/");
  EXPECT_EQ(with_user.user(), "u");
  EXPECT_EQ(with_user.password(), "p");
  // The credentials stay in the serialised form, so that text contains the password in the clear.
  EXPECT_EQ(with_user.serialize(), "https://u:p@h.example/");
}

TEST(Url, PathSegmentsAndDefaultPorts) {
  // The root path has no segments, whereas a trailing slash after a name adds an empty last one.
  // Segments are returned still encoded, so %20 remains.
  EXPECT_EQ(parsed("https://d.example/").path_segments(), std::vector<std::string>{});
  EXPECT_EQ(parsed("https://d.example/rel/quorel%20vidor.deb").path_segments(),
            (std::vector<std::string>{"rel", "quorel%20vidor.deb"}));
  EXPECT_EQ(parsed("https://d.example/t/a/").path_segments(), (std::vector<std::string>{"t", "a", ""}));
  EXPECT_EQ(parsed("https://d.example/").port_or_default(), 443);
  EXPECT_EQ(parsed("http://d.example/").port_or_default(), 80);
  EXPECT_EQ(parsed("http://d.example:8080/").port_or_default(), 8080);
  Url q = parsed("https://d.example/?");
  // An empty query and an absent one differ: a bare question mark gives an empty string, no
  // question mark gives an empty optional.
  EXPECT_EQ(q.query(), "");
  EXPECT_EQ(parsed("https://d.example/").query(), std::nullopt);
}

TEST(Url, QueryPairsAreAppendedInFormEncodingBeforeTheFragment) {
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"response_type", "code"},
      {"redirect_uri", "http://127.0.0.1:5000/callback"},
      {"scope", "openid vault:read"},
  };
  const std::string encoded =
      "response_type=code&redirect_uri=http%3A%2F%2F127.0.0.1%3A5000%2Fcallback&scope=openid+vault%3Aread";
  // The pairs follow a ? when there is no query and an & when there is one; an empty query counts
  // as none, so its lone ? is not doubled. The fragment stays last.
  EXPECT_EQ(parsed("https://a.example/authorize").with_query_pairs(pairs).serialize(),
            "https://a.example/authorize?" + encoded);
  EXPECT_EQ(parsed("https://a.example/authorize?tenant=t#frag").with_query_pairs(pairs).serialize(),
            "https://a.example/authorize?tenant=t&" + encoded + "#frag");
  EXPECT_EQ(parsed("https://a.example/authorize?").with_query_pairs(pairs).serialize(),
            "https://a.example/authorize?" + encoded);
}

TEST(FormEncoding, KeepsOnlyTheUnreservedSet) {
  // A space becomes a plus and a real plus becomes %2B, so the two stay distinct. Bytes outside
  // the kept set are encoded singly, which gives é two escapes.
  EXPECT_EQ(form_encode_component("aZ09*-._ ~!'()+&=/\xC3\xA9"), "aZ09*-._+%7E%21%27%28%29%2B%26%3D%2F%C3%A9");
  EXPECT_EQ(form_encode({{"a b", "c&d"}, {"", ""}}), "a+b=c%26d&=");
  // Malformed escapes are not errors: %zz and the cut-off %4 pass through as text.
  EXPECT_EQ(form_decode_component("a+b%26c%zz%4"), "a b&c%zz%4");
}

}  // namespace
}  // namespace qv::url
