#include "common/url.hpp"

#include <algorithm>
#include <memory>

#include <curl/curl.h>
#include <idn2.h>

#include "common/encoding.hpp"

namespace qv::url {
namespace {

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

struct CurlStringDeleter {
  void operator()(char* s) const { curl_free(s); }
};

std::optional<std::string> get_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* raw = nullptr;
  if (curl_url_get(u, part, &raw, flags) != CURLUE_OK || !raw) return std::nullopt;
  std::unique_ptr<char, CurlStringDeleter> owned(raw);
  return std::string(raw);
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Bytes outside ASCII written as %XX, the way a browser sends them.
std::string escape_non_ascii(const std::string& s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out += ch;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

HostKind kind_of_host(const std::string& host) {
  if (host.empty()) return HostKind::None;
  if (host.front() == '[') return HostKind::Ipv6;
  // The parser writes every IPv4 form ("127.1", "0x7f.0.0.1") as four
  // decimal numbers.
  int parts = 0;
  std::size_t i = 0;
  while (i < host.size()) {
    std::size_t start = i;
    unsigned value = 0;
    while (i < host.size() && host[i] >= '0' && host[i] <= '9' && i - start < 3)
      value = value * 10 + static_cast<unsigned>(host[i++] - '0');
    if (i == start || value > 255) return HostKind::Domain;
    ++parts;
    if (i == host.size()) break;
    if (host[i] != '.') return HostKind::Domain;
    ++i;
    // One trailing dot ends a domain name and an IPv4 address alike.
    if (i == host.size()) return parts == 4 ? HostKind::Ipv4 : HostKind::Domain;
  }
  return parts == 4 ? HostKind::Ipv4 : HostKind::Domain;
}

// A name whose last label is a number would be read as an IPv4 address by a
// browser; one that is not a valid address is refused rather than guessed at.
bool ends_in_number(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  auto dot = host.rfind('.');
  std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
  if (last.empty()) return false;
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) return true;
  for (char c : last)
    if (c < '0' || c > '9') return false;
  return true;
}

// A host holding non-ASCII characters in its ASCII (punycode) form, by
// UTS #46 non-transitional processing as browsers do: mapped (case,
// full-width forms), normalised, then checked by IDNA2008. Done here rather
// than through libcurl's CURLU_PUNYCODE, which reads the host in the
// process's locale and so fails under the C locale.
std::optional<std::string> ascii_host(const std::string& host) {
  char* out = nullptr;
  if (idn2_to_ascii_8z(host.c_str(), &out, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL) != IDN2_OK || !out) {
    idn2_free(out);
    return std::nullopt;
  }
  std::string ascii(out);
  idn2_free(out);
  return ascii;
}

std::optional<std::uint16_t> parse_port(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  unsigned long v = 0;
  for (char c : *text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned long>(c - '0');
    if (v > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(v);
}

}  // namespace

Result<Url, UrlError> Url::parse(std::string_view text) {
  auto u = parse_parts(text);
  if (!u) return u;
  // What a check sees must be what the written URL names: one whose written
  // form the parser reads otherwise (an escaped host that skips the
  // parser's own address normalisation, say) is refused.
  auto again = parse_parts(u->serialize());
  if (!again || *again != *u) return err(UrlError{"a URL that reads otherwise once written out"});
  return u;
}

Result<Url, UrlError> Url::parse_parts(std::string_view text) {
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7F) return err(UrlError{"white space or a control character in the URL"});
    if (c == '\\') return err(UrlError{"a back-slash in the URL"});
  }
  CurlUrl handle(curl_url());
  if (!handle) return err(UrlError{"out of memory"});
  std::string owned(text);
  CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return err(UrlError{curl_url_strerror(rc)});

  Url u;
  u.scheme_ = get_part(handle.get(), CURLUPART_SCHEME).value_or("");
  for (auto& c : u.scheme_) c = lower(c);
  if (u.scheme_.empty()) return err(UrlError{"no scheme"});

  u.host_ = get_part(handle.get(), CURLUPART_HOST).value_or("");
  if (std::any_of(u.host_.begin(), u.host_.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    auto ascii = ascii_host(u.host_);
    if (!ascii) return err(UrlError{"a host that is not a valid international name"});
    // The mapping may give ASCII that the parser refuses in a host (U+037E
    // becomes ";"): the ASCII form must be a host the parser takes.
    if (curl_url_set(handle.get(), CURLUPART_HOST, ascii->c_str(), 0) != CURLUE_OK)
      return err(UrlError{"a host that is not a valid international name"});
    u.host_ = std::move(*ascii);
  }
  for (char c : u.host_) {
    auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7F) return err(UrlError{"white space or a control character in the host"});
    if (b >= 0x80) return err(UrlError{"a host with non-ASCII characters"});
    if (c == '%') return err(UrlError{"a host with percent-escapes"});
  }
  for (auto& c : u.host_) c = lower(c);
  u.host_kind_ = kind_of_host(u.host_);
  if (u.host_kind_ == HostKind::Domain && ends_in_number(u.host_))
    return err(UrlError{"a host that is neither a name nor an IPv4 address"});

  u.port_ = parse_port(get_part(handle.get(), CURLUPART_PORT, CURLU_NO_DEFAULT_PORT));
  auto user = get_part(handle.get(), CURLUPART_USER);
  u.user_ = escape_non_ascii(user.value_or(""));
  if (auto password = get_part(handle.get(), CURLUPART_PASSWORD)) u.password_ = escape_non_ascii(*password);
  u.path_ = escape_non_ascii(get_part(handle.get(), CURLUPART_PATH).value_or("/"));
  if (u.path_.empty() || u.path_.front() != '/') u.path_.insert(u.path_.begin(), '/');
  // The parser refuses a file URL that names a drive ("file:///C:/x"), but
  // not one whose dot segments lead to it ("file:/a/../C:/x"): refused
  // alike, so that the written form always reads back.
  if (u.scheme_ == "file" && u.path_.size() >= 3 && ((u.path_[1] | 0x20) >= 'a' && (u.path_[1] | 0x20) <= 'z') &&
      (u.path_[2] == ':' || u.path_[2] == '|'))
    return err(UrlError{"a file URL that names a drive"});
  if (auto query = get_part(handle.get(), CURLUPART_QUERY)) u.query_ = escape_non_ascii(*query);
  if (auto fragment = get_part(handle.get(), CURLUPART_FRAGMENT)) u.fragment_ = escape_non_ascii(*fragment);
  return u;
}

std::optional<std::uint16_t> Url::port_or_default() const {
  if (port_) return port_;
  if (scheme_ == "http" || scheme_ == "ws") return 80;
  if (scheme_ == "https" || scheme_ == "wss") return 443;
  if (scheme_ == "ftp") return 21;
  return std::nullopt;
}

std::vector<std::string> Url::path_segments() const {
  std::vector<std::string> segments;
  if (path_ == "/") return segments;
  std::size_t start = 1;
  for (;;) {
    auto slash = path_.find('/', start);
    segments.push_back(path_.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return segments;
}

std::string Url::origin() const {
  std::string out = scheme_ + "://" + host_;
  if (port_) {
    out += ':';
    out += std::to_string(*port_);
  }
  return out;
}

std::string Url::serialize() const {
  std::string out = scheme_ + "://";
  if (has_credentials()) {
    out += user_;
    if (password_) {
      out += ':';
      out += *password_;
    }
    out += '@';
  }
  out += host_;
  if (port_) {
    out += ':';
    out += std::to_string(*port_);
  }
  out += path_;
  if (query_) {
    out += '?';
    out += *query_;
  }
  if (fragment_) {
    out += '#';
    out += *fragment_;
  }
  return out;
}

Url Url::with_query_pairs(const std::vector<std::pair<std::string, std::string>>& pairs) const {
  Url copy = *this;
  std::string query = query_.value_or("");
  std::string added = form_encode(pairs);
  if (!query.empty() && !added.empty()) query += '&';
  query += added;
  copy.query_ = std::move(query);
  return copy;
}

std::string form_encode_component(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
                 c == '-' || c == '.' || c == '_';
    if (plain) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    out += form_encode_component(name);
    out += '=';
    out += form_encode_component(value);
  }
  return out;
}

std::string form_decode_component(std::string_view text) {
  const auto hex_value = encoding::hex_digit_value;
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) << 4 | hex_value(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> form_decode_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    pairs.emplace_back(form_decode_component(part.substr(0, eq)),
                       eq == std::string_view::npos ? std::string() : form_decode_component(part.substr(eq + 1)));
  }
  return pairs;
}

}  // namespace qv::url
