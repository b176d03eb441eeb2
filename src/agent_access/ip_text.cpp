/*
 * Converts IP addresses between text and bytes and compares their leading bits. parse_ip tries
 * dotted decimal first and falls back to the IPv6 grammar, where the text is cut at "::",
 * parse_groups collects 16-bit groups from each side, and the groups are laid at the two ends of a
 * zeroed 16-byte array. ip_text goes the other way, regrouping those bytes and choosing which zero
 * run to shorten. Nothing is shared between calls, and text that breaks a rule gives nullopt,
 * never a partial address.
 */
#include "agent_access/ip_text.hpp"

#include <array>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "common/encoding.hpp"

namespace qv::agent_access {
namespace {

// Parses the groups of one side of a "::" (or the whole address). An IPv4
// tail is allowed only as the last piece of the right-most side.
bool parse_groups(std::string_view text, bool allow_v4_tail, std::vector<std::uint16_t>& out) {
  // An empty side is valid because "::1" has nothing on the left and "::" nothing on either side.
  if (text.empty()) return true;
  std::size_t pos = 0;
  while (true) {
    std::size_t colon = text.find(':', pos);
    std::string_view piece = text.substr(pos, colon == std::string_view::npos ? std::string_view::npos : colon - pos);
    if (colon == std::string_view::npos && allow_v4_tail && piece.find('.') != std::string_view::npos) {
      auto v4 = parse_ipv4(piece);
      if (!v4) return false;
      out.push_back(static_cast<std::uint16_t>((v4->bytes[0] << 8) | v4->bytes[1]));
      out.push_back(static_cast<std::uint16_t>((v4->bytes[2] << 8) | v4->bytes[3]));
      return true;
    }
    // Four hex digits reach at most 0xffff, so the narrowing to 16 bits below loses nothing.
    if (piece.empty() || piece.size() > 4) return false;
    unsigned value = 0;
    for (char c : piece) {
      int h = encoding::hex_digit_value(c);
      if (h < 0) return false;
      value = value * 16 + static_cast<unsigned>(h);
    }
    out.push_back(static_cast<std::uint16_t>(value));
    if (colon == std::string_view::npos) return true;
    pos = colon + 1;
  }
}

}  // namespace

std::optional<IpAddress> parse_ipv4(std::string_view text) {
  std::array<std::uint8_t, 4> parts{};
  std::size_t pos = 0;
  for (int i = 0; i < 4; ++i) {
    std::size_t end = pos;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    std::size_t len = end - pos;
    // The three-digit cap keeps value small before the 255 test; "0" passes, "01" does not.
    if (len == 0 || len > 3 || (len > 1 && text[pos] == '0')) return std::nullopt;
    unsigned value = 0;
    for (std::size_t k = pos; k < end; ++k) value = value * 10 + static_cast<unsigned>(text[k] - '0');
    if (value > 255) return std::nullopt;
    parts[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value);
    if (i < 3) {
      if (end >= text.size() || text[end] != '.') return std::nullopt;
      pos = end + 1;
    } else if (end != text.size()) {
      return std::nullopt;
    }
  }
  return IpAddress::v4(parts[0], parts[1], parts[2], parts[3]);
}

std::optional<IpAddress> parse_ipv6(std::string_view text) {
  if (text.size() < 2) return std::nullopt;
  std::vector<std::uint16_t> head, tail;
  std::size_t gap = text.find("::");
  if (gap != std::string_view::npos) {
    // Searching from gap + 1, not gap + 2, also catches the overlapping pair in ":::".
    if (text.find("::", gap + 1) != std::string_view::npos) return std::nullopt;
    std::string_view left = text.substr(0, gap);
    std::string_view right = text.substr(gap + 2);
    // A single ':' at either outer end ("::1:" or ":1::") leaves an empty
    // piece, which parse_groups refuses.
    if (!parse_groups(left, false, head) || !parse_groups(right, true, tail)) return std::nullopt;
    // The "::" has to stand for at least one zero group, so at most seven may be written out.
    if (head.size() + tail.size() > 7) return std::nullopt;
  } else {
    if (!parse_groups(text, true, head) || head.size() != 8) return std::nullopt;
  }
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t i = 0; i < head.size(); ++i) {
    bytes[2 * i] = static_cast<std::uint8_t>(head[i] >> 8);
    bytes[2 * i + 1] = static_cast<std::uint8_t>(head[i]);
  }
  // The tail is right-aligned: "1::2:3" has two tail groups, so start is 6 and groups 1 to 5 stay
  // zero.
  std::size_t start = 8 - tail.size();
  for (std::size_t i = 0; i < tail.size(); ++i) {
    bytes[2 * (start + i)] = static_cast<std::uint8_t>(tail[i] >> 8);
    bytes[2 * (start + i) + 1] = static_cast<std::uint8_t>(tail[i]);
  }
  return IpAddress::v6(bytes);
}

std::optional<IpAddress> parse_ip(std::string_view text) {
  if (auto v4 = parse_ipv4(text)) return v4;
  return parse_ipv6(text);
}

std::string ip_text(const IpAddress& ip) {
  const auto& b = ip.bytes;
  if (ip.family == IpAddress::Family::V4) return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
  std::array<unsigned, 8> g{};
  for (std::size_t i = 0; i < 8; ++i) g[i] = (static_cast<unsigned>(b[2 * i]) << 8) | b[2 * i + 1];
  // Tested before the zero-run search, which would otherwise write the last four bytes as hex
  // groups.
  bool mapped = g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0xffff;
  if (mapped) return fmt::format("::ffff:{}.{}.{}.{}", b[12], b[13], b[14], b[15]);
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[static_cast<std::size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[static_cast<std::size_t>(j)] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  if (best_len < 2) best = -1;
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // The loop's own ++i takes the last step over the run.
      i += best_len - 1;
      continue;
    }
    // After "::" the separator is already there, so no further colon is added.
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", g[static_cast<std::size_t>(i)]);
  }
  return out;
}

bool same_prefix(const IpAddress& a, const IpAddress& b, int bits) {
  for (int i = 0; i < bits; i += 8) {
    auto k = static_cast<std::size_t>(i / 8);
    // The last byte may count in part: for 20 bits, two bytes compare whole and the third under
    // mask 0xf0. Zero bits match any pair.
    int take = bits - i >= 8 ? 8 : bits - i;
    auto mask = static_cast<std::uint8_t>(0xff << (8 - take));
    if ((a.bytes[k] & mask) != (b.bytes[k] & mask)) return false;
  }
  return true;
}

}  // namespace qv::agent_access
