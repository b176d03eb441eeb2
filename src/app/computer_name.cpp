/*
 * Finds a presentable name for this computer by trying sources in order and cleaning each
 * candidate before accepting it.
 */
#include "app/computer_name.hpp"

#include <vector>

#include "common/json.hpp"
#include "common/text.hpp"

namespace qv::app {

std::optional<std::string> clean_computer_name(std::string_view text) {
  std::vector<char32_t> out;
  bool pending_space = false;
  for (std::size_t pos = 0; pos < text.size();) {
    auto [c, length] = text::decode_at(text, pos);
    pos += length;
    if (text::is_control(c) || text::is_white_space(c)) {
      // A space is only remembered here and written before the next visible character, so "  My \t
      // PC " becomes "My PC".
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(U' ');
    pending_space = false;
    out.push_back(c);
  }
  if (out.empty()) return std::nullopt;
  // The limit counts code points, not bytes: 65 become the first 63 plus the ellipsis, 64 in all.
  if (out.size() > 64) {
    out.resize(63);
    out.push_back(U'\u2026');
  }
  std::string name;
  for (char32_t c : out) text::append_utf8(name, c);
  return name;
}

std::string computer_name(const platform::Environment& env, const platform::HostName& host) {
  if (auto value = env.get("COMPUTERNAME"); value && json::is_valid_utf8(*value)) {
    if (auto name = clean_computer_name(*value)) return *name;
  }
  std::string dns = host.dns_host_name();
  // Without a dot, find() gives npos and substr() keeps the whole name.
  if (auto name = clean_computer_name(std::string_view(dns).substr(0, dns.find('.')))) return *name;
  return "This computer";
}

}  // namespace qv::app
