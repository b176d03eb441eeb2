// The MCP server's one way out: the remote credential MCP, the sign-in, the
// approval hand-over and the host's own tools.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridge/credential_api.hpp"

namespace qv::bridge {

// One of the host's own tools: its definition as tools/list shows it and the
// call, which runs on a thread of its own.
struct LocalTool {
  Json definition;
  std::function<BridgeResult<Json>(const Json& arguments)> call;
};

inline constexpr const char* approval_refused_text =
    "Agent tools are off on this computer. Open Quorel Vidor on this computer, then ask again.";

class BridgeHost {
 public:
  BridgeHost(std::shared_ptr<BridgeContext> ctx, std::shared_ptr<CredentialApi> api,
             std::function<bool()> agent_tools_on);

  // Adds one of the host's own tools; done before the server starts.
  void add_local_tool(LocalTool tool);

  BridgeResult<Json> ask_remote(const std::string& method, const std::optional<Json>& params);
  bool host_signed_in();
  BridgeResult<SignInStart> begin_sign_in();
  enum class Opened { InApp, InBrowser, Refused };
  Opened open_approval(const std::string& authorize_url);
  std::vector<Json> local_tools() const;
  // None when the host has no tool of that name.
  std::optional<BridgeResult<Json>> call_local_tool(const std::string& name, const Json& arguments);
  bool sign_in_joined() const;
  void tell();

  BridgeContext& context() { return *ctx_; }
  CredentialApi& credentials() { return *api_; }

 private:
  std::shared_ptr<BridgeContext> ctx_;
  std::shared_ptr<CredentialApi> api_;
  std::function<bool()> agent_tools_on_;
  std::vector<LocalTool> tools_;
};

}  // namespace qv::bridge
