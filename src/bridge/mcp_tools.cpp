/*
 * Builds the tool list an agent sees and remembers a fingerprint of each tool it listed. A listing
 * asks the host whether it is signed in, merges the remote tools with the host's own, then stores
 * the fingerprints twice: as the held map, which is what the agent knows, and as the endpoint
 * cache, which is what was last seen and when. A later stale check compares the held fingerprint
 * with the current one, asking the remote again only when the cache has aged. Until a list is made
 * or a map is handed in through hold, no call is refused as stale.
 */
#include "bridge/mcp_tools.hpp"

#include <utility>
#include <vector>

#include "common/encoding.hpp"
#include "vault/sha256.hpp"

namespace qv::bridge {
namespace {

// A remote list younger than this is trusted for the stale check.
constexpr auto list_freshness = std::chrono::seconds(60);

// None when the name is missing or not a string; callers skip such a tool rather than list it or
// fingerprint it.
std::optional<std::string> tool_name(const Json& tool) {
  const std::string* name = json::as_string(member(tool, "name"));
  if (!name) return std::nullopt;
  return *name;
}

// Anything but an array gives an empty map. If two tools share a name, the later one's fingerprint
// stays.
FingerprintMap fingerprints_of(const Json& tools) {
  FingerprintMap out;
  if (!tools.is_array()) return out;
  for (const auto& t : tools)
    if (auto name = tool_name(t)) out[*name] = tool_fingerprint_of(t);
  return out;
}

}  // namespace

Json connect_tool_definition() {
  return Json{{"name", connect_tool_name},
              {"description",
               "Sign Quorel Vidor's agent tools on this computer in to the person's Quorel account. Call it as soon as "
               "the person asks for anything in their vault \u2014 it opens the approval in Quorel Vidor's window on "
               "this computer (or the person's browser when Quorel Vidor is not open), the person approves there and "
               "on their phone, and the vault's tools appear once they do."},
              {"inputSchema", {{"type", "object"}, {"properties", Json::object()}, {"additionalProperties", false}}}};
}

std::string tool_fingerprint_of(const Json& tool) {
  // Only the input schema enters the hash, so a reworded description alone leaves the fingerprint
  // as it was.
  const std::string schema = canonical_json(member(tool, "inputSchema"));
  return encoding::hex_encode(ByteView(vault::sha256(as_bytes(schema))));
}

Json text_result(const std::string& text, bool is_error) {
  return Json{{"content", Json::array({Json{{"type", "text"}, {"text", text}}})}, {"isError", is_error}};
}

ToolCatalogue::ToolCatalogue(std::shared_ptr<BridgeHost> host, std::shared_ptr<const Clock> clock,
                             std::function<void(const std::string&)> say)
    : host_(std::move(host)), clock_(std::move(clock)), say_(std::move(say)) {}

Json ToolCatalogue::list() {
  Json tools = Json::array();
  if (!host_->host_signed_in()) {
    tools.push_back(connect_tool_definition());
  } else if (auto remote = host_->ask_remote("tools/list", std::nullopt); !remote) {
    // The remote can demand a sign-in even though the host reported one, and the connect tool is
    // then offered. Any other error leaves the list empty, without the host's own tools either.
    if (remote.error().code == "sign_in_required")
      tools.push_back(connect_tool_definition());
    else
      say_("the vault's tools were not listed (" + remote.error().code + ")");
  } else {
    const Json& listed = member(*remote, "tools");
    if (listed.is_array()) {
      for (const auto& t : listed) {
        auto name = tool_name(t);
        // A remote tool may not take the name of the connect tool or of a local one, so such a
        // name is listed just once, from this side.
        if (!name || *name == connect_tool_name || is_local(*name)) continue;
        tools.push_back(t);
      }
    }
    for (auto& t : host_->local_tools()) tools.push_back(std::move(t));
  }
  FingerprintMap prints = fingerprints_of(tools);
  {
    std::lock_guard lock(endpoint_lock_);
    // The cache gets a copy because the same map is moved into the held map below.
    endpoint_cache_.emplace(clock_->monotonic_now(), prints);
  }
  hold(std::move(prints));
  return tools;
}

bool ToolCatalogue::is_local(const std::string& name) const {
  for (const auto& t : host_->local_tools())
    if (tool_name(t) == name) return true;
  return false;
}

std::optional<FingerprintMap> ToolCatalogue::fresh_remote_prints() {
  {
    std::lock_guard lock(endpoint_lock_);
    // With a list fetched at 0 s, a check at 59 s reuses it and one at 60 s asks again.
    if (endpoint_cache_ && clock_->monotonic_now() - endpoint_cache_->first < list_freshness)
      return endpoint_cache_->second;
  }
  auto remote = host_->ask_remote("tools/list", std::nullopt);
  // A failed request leaves the cache untouched and makes the stale check pass the call through.
  if (!remote) return std::nullopt;
  FingerprintMap prints = fingerprints_of(member(*remote, "tools"));
  std::lock_guard lock(endpoint_lock_);
  endpoint_cache_.emplace(clock_->monotonic_now(), prints);
  return prints;
}

std::optional<Json> ToolCatalogue::stale_refusal(const std::string& name) {
  std::string held_print;
  {
    std::lock_guard lock(held_lock_);
    // No map at all differs from an empty map, though both end without a refusal.
    if (!held_) return std::nullopt;
    auto it = held_->find(name);
    if (it == held_->end()) return std::nullopt;
    held_print = it->second;
  }
  std::optional<std::string> current;
  // Local tools are fingerprinted directly, so a change in them shows at once, without the cache's
  // delay.
  if (is_local(name)) {
    for (const auto& t : host_->local_tools())
      if (tool_name(t) == name) current = tool_fingerprint_of(t);
  } else if (auto fresh = fresh_remote_prints()) {
    auto it = fresh->find(name);
    if (it != fresh->end()) current = it->second;
  }
  // A tool that is no longer found is not refused here; only a known, different fingerprint is.
  if (!current || *current == held_print) return std::nullopt;
  return text_result("tool_list_stale: Quorel Vidor's tools changed since this agent session listed them (the "
                     "Quorel app or the service was updated), and this agent still holds the old description of " +
                         name + ". Nothing was run. List the tools again and call " + name +
                         " with its current description; if this agent cannot re-list them, ask the person to "
                         "restart this agent session or reconnect the quorel-vault MCP server.",
                     true);
}

void ToolCatalogue::hold(FingerprintMap prints) {
  std::lock_guard lock(held_lock_);
  held_ = std::move(prints);
}

std::string ToolCatalogue::held_text() const {
  std::lock_guard lock(held_lock_);
  // No held map gives an empty string, while a held but empty map gives "{}".
  if (!held_) return {};
  Json out = Json::object();
  for (const auto& [name, print] : *held_) out[name] = print;
  return json::dump_compact(out);
}

}  // namespace qv::bridge
