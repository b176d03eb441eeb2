#include "agent_access/text.hpp"

#include <cstdint>
#include <optional>

#include "common/text.hpp"

namespace qv::agent_access {
namespace {

// Text reaching the grant checks comes from parsed JSON and is valid UTF-8;
// the shared decoder answers U+FFFD for a stray byte, told apart here from a
// real U+FFFD in the text.
bool is_stray(const text::Decoded& d, std::string_view s, std::size_t pos) {
  return d.value == 0xFFFD && s.substr(pos, d.length) != "\xEF\xBF\xBD";
}

}  // namespace

std::string_view trim_space(std::string_view text) { return text::trim_white_space(text); }

std::string clean_label(std::string_view text, std::size_t limit) {
  std::string out;
  std::size_t kept = 0;
  bool pending_space = false;
  std::size_t pos = 0;
  while (pos < text.size() && kept < limit) {
    const auto d = text::decode_at(text, pos);
    const std::size_t len = d.length;
    // A stray byte is dropped like a control character rather than copied.
    if (is_stray(d, text, pos) || text::is_control(d.value)) {
      pos += len;
      continue;
    }
    if (text::is_white_space(d.value)) {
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
