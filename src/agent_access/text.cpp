#include "agent_access/text.hpp"

#include <cstdint>
#include <optional>

namespace qv::agent_access {
namespace {

struct Decoded {
  char32_t cp;
  std::size_t len;
};

// One UTF-8 sequence at `pos`; none for a byte that starts no valid one.
std::optional<Decoded> decode(std::string_view s, std::size_t pos) {
  auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return Decoded{b0, 1};
  std::size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  if (len == 0 || b0 > 0xF4 || pos + len > s.size()) return std::nullopt;
  char32_t cp = b0 & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[pos + k]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  static constexpr char32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < min_for_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return Decoded{cp, len};
}

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace

std::string_view trim_space(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    auto d = decode(text, start);
    if (!d || !is_space(d->cp)) break;
    start += d->len;
  }
  // Walk forward to find where the trailing run of white space begins.
  std::size_t end = start, pos = start;
  while (pos < text.size()) {
    auto d = decode(text, pos);
    std::size_t len = d ? d->len : 1;
    if (!d || !is_space(d->cp)) end = pos + len;
    pos += len;
  }
  return text.substr(start, end - start);
}

std::string clean_label(std::string_view text, std::size_t limit) {
  std::string out;
  std::size_t kept = 0;
  bool pending_space = false;
  std::size_t pos = 0;
  while (pos < text.size() && kept < limit) {
    auto d = decode(text, pos);
    std::size_t len = d ? d->len : 1;
    // Text reaching here comes from parsed JSON and is valid UTF-8; a stray
    // byte is dropped like a control character rather than copied.
    if (!d || is_control(d->cp)) {
      pos += len;
      continue;
    }
    if (is_space(d->cp)) {
      pending_space = !out.empty();
      pos += len;
      continue;
    }
    if (pending_space) {
      out += ' ';
      ++kept;
      pending_space = false;
      if (kept >= limit) break;
    }
    out.append(text.substr(pos, len));
    ++kept;
    pos += len;
  }
  return out;
}

bool is_token_text(std::string_view text) {
  if (text.empty() || text.size() > 200) return false;
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x21 || b > 0x7E) return false;
  }
  return true;
}

}  // namespace qv::agent_access
