/*
 * Ties the MCP server to the remote credential service, the shared context and a list of local
 * tools. The agent-tools switch is asked again for each remote request, sign-in question and
 * approval, so each follows its value at that moment.
 */
#include "bridge/bridge_host.hpp"

#include "bridge/agent_tools.hpp"

namespace qv::bridge {

BridgeHost::BridgeHost(std::shared_ptr<BridgeContext> ctx, std::shared_ptr<CredentialApi> api,
                       std::function<bool()> agent_tools_on)
    : ctx_(std::move(ctx)), api_(std::move(api)), agent_tools_on_(std::move(agent_tools_on)) {}

void BridgeHost::add_local_tool(LocalTool tool) { tools_.push_back(std::move(tool)); }

BridgeResult<Json> BridgeHost::ask_remote(const std::string& method, const std::optional<Json>& params) {
  if (!agent_tools_on_()) return err(bridge_error("sign_in_required", tools_off_text));
  return credential_mcp_rpc(*api_, method, params, false);
}

// With the switch off, neither the app nor the Session is asked.
bool BridgeHost::host_signed_in() { return agent_tools_on_() && borrow_signed_in(*ctx_); }

BridgeResult<SignInStart> BridgeHost::begin_sign_in() { return session_sign_in_begin(*ctx_); }

BridgeHost::Opened BridgeHost::open_approval(const std::string& authorize_url) {
  bool on = agent_tools_on_();
  // The app is tried first even with the switch off, and is then also asked to turn it on. The
  // browser is the fallback only while it is on.
  if (hand_approval_to_app(*ctx_, authorize_url, !on)) return Opened::InApp;
  if (on) {
    open_in_browser(*ctx_, authorize_url);
    return Opened::InBrowser;
  }
  return Opened::Refused;
}

std::vector<Json> BridgeHost::local_tools() const {
  std::vector<Json> out;
  for (const auto& t : tools_) out.push_back(t.definition);
  return out;
}

std::optional<BridgeResult<Json>> BridgeHost::call_local_tool(const std::string& name, const Json& arguments) {
  // With duplicate names, the tool added first answers.
  for (const auto& t : tools_)
    if (t.definition.value("name", "") == name) return t.call(arguments);
  return std::nullopt;
}

bool BridgeHost::sign_in_joined() const { return ctx_->joined.load(); }

// Waits at most 3 seconds and drops the answer.
void BridgeHost::tell() { (void)borrow_ask(*ctx_, "tell", Json{{"text", nullptr}}, 3); }

}  // namespace qv::bridge
