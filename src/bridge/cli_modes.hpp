// The command-line modes that run on the bridge context: mcp, sign-out and
// agent-status. The gate (cli.cpp) has already let them through.
#pragma once

#include <memory>
#include <ostream>

#include "bridge/bridge_host.hpp"
#include "bridge/cli.hpp"

namespace qv::bridge {

// The context of a command-line process: no app link.
std::shared_ptr<BridgeContext> make_cli_context(const BridgeState& state,
                                                std::shared_ptr<const platform::Environment> env);

// The MCP server's host on a context, with the host's own tools registered.
std::shared_ptr<BridgeHost> make_bridge_host(const std::shared_ptr<BridgeContext>& ctx,
                                             std::shared_ptr<CredentialApi> api);

// Serves MCP on standard input and output until the input ends; answers 0.
int run_mcp_mode(const BridgeState& state, std::shared_ptr<const platform::Environment> env, std::ostream& err);
int run_sign_out_mode(BridgeContext& ctx, std::ostream& err);
int run_agent_status_mode(BridgeContext& ctx, std::ostream& out);

}  // namespace qv::bridge
