// Absolute URLs: parsed by libcurl's URL API, normalised and written by us.
//
// What a check compares must not depend on how a text was spelt, so the
// parsed form is normalised: the scheme and host are lower case, a port
// equal to the scheme's default is dropped, and serialize() writes the URL
// from its parts. Texts the parser would have to guess at are refused
// instead: any white space or control character, a back-slash, a name whose
// last label is a number but not an IPv4 address, a relative reference.
// Percent-escapes in the host are decoded, as browsers do, so checks see the
// host that would be contacted; a host with non-ASCII characters is given in
// its ASCII (punycode) form by IDNA (UTS #46, non-transitional), and one that
// IDNA refuses is refused. Non-ASCII bytes in the path, query or fragment
// are percent-encoded. A URL whose written form would read otherwise is
// refused, so serialize() always reads back as the same URL.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace qv::url {

struct UrlError {
  std::string detail;
  bool operator==(const UrlError&) const = default;
};

enum class HostKind { None, Domain, Ipv4, Ipv6 };

class Url {
 public:
  static Result<Url, UrlError> parse(std::string_view text);

  // Lower case, without ":".
  const std::string& scheme() const { return scheme_; }
  // Lower case; an IPv6 address keeps its brackets ("[::1]"); empty when the
  // URL has none.
  const std::string& host() const { return host_; }
  HostKind host_kind() const { return host_kind_; }
  // The port written in the URL, unless it is the scheme's default.
  std::optional<std::uint16_t> port() const { return port_; }
  // The port written, else the scheme's default (80, 443, 21, ...), else none.
  std::optional<std::uint16_t> port_or_default() const;
  // User name and password as written (percent-escapes kept); empty when absent.
  const std::string& user() const { return user_; }
  const std::optional<std::string>& password() const { return password_; }
  bool has_credentials() const { return !user_.empty() || password_.has_value(); }
  // Starts with "/" ("/" when the URL has no path).
  const std::string& path() const { return path_; }
  // Without "?" / "#"; nothing when absent (an empty one is "").
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }

  // The path's segments as written (not percent-decoded); empty for "/".
  std::vector<std::string> path_segments() const;

  // scheme "://" host, and ":" port when it is not the default.
  std::string origin() const;
  // The whole normalised URL.
  std::string serialize() const;

  // A copy whose query is the old one (if any) followed by the pairs in
  // form encoding; a fragment stays at the end.
  Url with_query_pairs(const std::vector<std::pair<std::string, std::string>>& pairs) const;

  bool operator==(const Url&) const = default;

 private:
  static Result<Url, UrlError> parse_parts(std::string_view text);

  std::string scheme_, host_, user_, path_;
  HostKind host_kind_ = HostKind::None;
  std::optional<std::uint16_t> port_;
  std::optional<std::string> password_, query_, fragment_;
};

// application/x-www-form-urlencoded: ASCII letters, digits and "*-._" as they
// are, a space as "+", every other byte as %XX (upper-case hex).
std::string form_encode_component(std::string_view text);
// name=value pairs joined by "&", in the given order.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs);
// The reverse: "+" is a space, %XX a byte; a bad escape is kept as it is.
std::string form_decode_component(std::string_view text);
// The name=value pairs of a query, in order, each side form-decoded; empty
// parts are skipped and a part without "=" has an empty value.
std::vector<std::pair<std::string, std::string>> form_decode_pairs(std::string_view query);

}  // namespace qv::url
