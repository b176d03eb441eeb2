// The MCP server's tool catalogue: what tools/list shows, and the check that
// the agent still holds the current description of a tool it calls.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "bridge/bridge_host.hpp"
#include "common/clock.hpp"
#include "bridge/signin/json_text.hpp"

namespace qv::bridge {

inline constexpr const char* connect_tool_name = "connect_quorel_vidor";

// Tool name → fingerprint of its input schema.
using FingerprintMap = std::map<std::string, std::string>;

// The tool definition of connect_quorel_vidor.
Json connect_tool_definition();
// SHA-256 (hex) of the canonical JSON of the tool's input schema: key order
// is no change.
std::string tool_fingerprint_of(const Json& tool);
// A tool result holding one text.
Json text_result(const std::string& text, bool is_error);

// Thread-safe: the held map and the endpoint cache each have their own lock,
// never taken together and never held across a call to the host.
class ToolCatalogue {
 public:
  ToolCatalogue(std::shared_ptr<BridgeHost> host, std::shared_ptr<const Clock> clock,
                std::function<void(const std::string&)> say);

  // The tools to list now: only connect_quorel_vidor until signed in, else the
  // remote tools followed by the host's own. Holds what it lists.
  Json list();
  bool is_local(const std::string& name) const;
  // The tool_list_stale refusal when the agent holds another description of
  // `name` than the current one; none when it holds none or the current one.
  std::optional<Json> stale_refusal(const std::string& name);

  // The held map as a hand-over passes it: from the previous bridge, and to
  // the next one (compact JSON, keys ascending; "" when none is held).
  void hold(FingerprintMap prints);
  std::string held_text() const;

 private:
  std::optional<FingerprintMap> fresh_remote_prints();

  std::shared_ptr<BridgeHost> host_;
  std::shared_ptr<const Clock> clock_;
  std::function<void(const std::string&)> say_;

  mutable std::mutex held_lock_;
  std::optional<FingerprintMap> held_;

  std::mutex endpoint_lock_;
  std::optional<std::pair<std::chrono::steady_clock::time_point, FingerprintMap>> endpoint_cache_;
};

}  // namespace qv::bridge
