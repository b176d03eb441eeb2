/*
 * Decides whether a link from the page may be handed to the system opener. checked_install_link
 * screens the raw characters, then picks a checker by scheme; cursor_link and vscode_link each
 * unpack the JSON entry their link carries and hold it to the same two tests, one for a local
 * command and one for a remote address. A checker returns text rebuilt from the parts it parsed,
 * and agent_app_install opens that text, never the page's own. A failed step ends in nullopt,
 * which becomes one refusal sentence.
 */
#include "agent_channel/install_links.hpp"

#include <initializer_list>
#include <utility>
#include <vector>

#include "agent_channel/agent_configs.hpp"
#include "build_settings.hpp"
#include "common/encoding.hpp"
#include "common/json.hpp"
#include "common/url.hpp"

namespace qv::agent_channel {
namespace {

using json::Json;

// No leading slash: the opaque vscode path is compared as it is, while cursor_link puts a "/" in
// front.
constexpr std::string_view install_path = "mcp/install";

// Printable ASCII only, and none of the characters a URL parser would
// percent-encode on its way to the opener: what is checked is then exactly
// what is opened. The front end's links never contain them raw.
bool plain_link_text(std::string_view text) {
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    // The cast matters where char is signed: bytes from 0x80 up would be negative there and could
    // not meet the upper bound.
    if (b <= 0x20 || b >= 0x7F || c == '"' || c == '<' || c == '>' || c == '`') return false;
  }
  return true;
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

const Json* find(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The vault's remote MCP server, as an install link must name it.
bool is_remote_install_url(const Json* value) {
  // A missing value and one that is not a string are both refused here, so callers can pass the
  // result of find() directly.
  const std::string* text = value ? json::as_string(*value) : nullptr;
  if (!text) return false;
  auto u = url::Url::parse(*text);
  return u && u->scheme() == "https" && is_allowed_mcp_host(u->host()) && u->path() == "/mcp/credentials" &&
         !u->query() && u->user().empty();
}

// Checks only for extra keys; an allowed key that is absent goes unnoticed, so the caller looks
// for the ones it needs.
bool only_keys(const Json& entry, std::initializer_list<std::string_view> allowed) {
  for (auto it = entry.begin(); it != entry.end(); ++it) {
    bool known = false;
    for (auto key : allowed) known = known || it.key() == key;
    if (!known) return false;
  }
  return true;
}

// This bridge, started exactly as it starts itself.
bool is_local_install_entry(const Json& entry, const std::string& exe,
                            std::initializer_list<std::string_view> allowed) {
  // Comparing JSON values also settles their types: a number as command never equals exe. The
  // arguments must be exactly ["mcp"], so ["mcp", "x"] is refused, as is an additional key such as
  // "env".
  const Json* command = find(entry, "command");
  const Json* args = find(entry, "args");
  return only_keys(entry, allowed) && !exe.empty() && command && *command == exe && args &&
         *args == Json::array({"mcp"});
}

std::optional<std::string> first_value(const std::vector<std::pair<std::string, std::string>>& pairs,
                                       std::string_view name) {
  for (const auto& [n, v] : pairs)
    if (n == name) return v;
  return std::nullopt;
}

std::optional<std::string> cursor_link(std::string_view href, const std::string& exe) {
  auto u = url::Url::parse(href);
  if (!u || u->host() != build::cursor_install_host || u->path() != "/" + std::string(install_path) || !u->query())
    return std::nullopt;
  auto pairs = url::form_decode_pairs(*u->query());
  auto config = first_value(pairs, "config");
  auto name = first_value(pairs, "name");
  if (!config || !name || name->empty()) return std::nullopt;
  auto bytes = encoding::base64_decode(*config);
  if (!bytes) return std::nullopt;
  auto entry = json::parse_strict(as_text(*bytes));
  if (!entry || !entry->is_object()) return std::nullopt;
  // An entry holding both "command" and "url" takes the local branch, where "url" is not an
  // allowed key, so it is refused.
  bool ok = entry->contains("command") ? is_local_install_entry(*entry, exe, {"command", "args"})
                                       : is_remote_install_url(find(*entry, "url"));
  if (!ok) return std::nullopt;
  return u->serialize();
}

// "%" and two hex digits is that byte; any other "%" is refused; every
// other character, "+" included, is itself.
std::optional<std::string> percent_decode_strict(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must exist: "%4" has size 2, and 0 + 2 >= 2 refuses it, while "%41" passes and
    // gives 4 << 4 | 1, the letter A.
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = encoding::hex_digit_value(text[i + 1]);
    int lo = encoding::hex_digit_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi << 4 | lo);
    i += 2;
  }
  return out;
}

// "vscode:" followed by an opaque path (no "//" authority), a query and
// perhaps a fragment.
std::optional<std::string> vscode_link(std::string_view href, const std::string& exe) {
  std::string_view rest = href.substr(href.find(':') + 1);
  std::string_view fragment;
  bool has_fragment = false;
  // The fragment is cut off before the query is looked for, because a "?" after the "#" belongs to
  // the fragment.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
    has_fragment = true;
  }
  auto mark = rest.find('?');
  if (mark == std::string_view::npos || rest.substr(0, mark) != install_path) return std::nullopt;
  std::string_view query = rest.substr(mark + 1);
  auto decoded = percent_decode_strict(query);
  // Percent-decoding can produce any byte, so the result is checked as UTF-8 before it is parsed.
  if (!decoded || !json::is_valid_utf8(*decoded)) return std::nullopt;
  auto entry = json::parse_strict(*decoded);
  if (!entry || !entry->is_object()) return std::nullopt;
  const Json* name = find(*entry, "name");
  const Json* type = find(*entry, "type");
  if (!name || !json::as_string(*name) || json::as_string(*name)->empty() || !type || !json::as_string(*type))
    return std::nullopt;
  const std::string& kind = *json::as_string(*type);
  bool ok = kind == "stdio"  ? is_local_install_entry(*entry, exe, {"name", "type", "command", "args"})
            : kind == "http" ? is_remote_install_url(find(*entry, "url"))
                             : false;
  if (!ok) return std::nullopt;
  // The query goes back in its encoded form, since the decoded JSON may hold characters a link
  // cannot carry. The scheme comes out in lower case however it was written.
  std::string text = "vscode:" + std::string(install_path) + "?" + std::string(query);
  if (has_fragment) text += "#" + std::string(fragment);
  return text;
}

}  // namespace

std::optional<std::string> checked_install_link(std::string_view href, const std::string& exe) {
  if (!plain_link_text(href)) return std::nullopt;
  auto colon = href.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string scheme = lower_ascii(href.substr(0, colon));
  if (scheme == "cursor") return cursor_link(href, exe);
  if (scheme == "vscode") return vscode_link(href, exe);
  return std::nullopt;
}

Status<std::string> agent_app_install(platform::Opener& opener, std::string_view href, const std::string& exe) {
  auto link = checked_install_link(href, exe);
  if (!link) return err(std::string(not_an_install_link));
  return opener.open_url(*link);
}

}  // namespace qv::agent_channel
