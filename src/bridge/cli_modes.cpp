/*
 * Builds the bridge context and tool host of a command-line process and runs one mode on them. The
 * MCP mode takes the whole path: context, credential client, host, then the server loop, and it
 * ends the process itself instead of returning. Sign-out and status work on a context the caller
 * already has and return an exit code.
 */
#include "bridge/cli_modes.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "bridge/browser/sign_in_run.hpp"
#include "bridge/credential_methods.hpp"

#include "bridge/mcp_server.hpp"
#include "platform/process.hpp"

namespace qv::bridge {

std::shared_ptr<BridgeContext> make_cli_context(const BridgeState& state,
                                                std::shared_ptr<const platform::Environment> env) {
  // The system services are the base; the environment alone is replaced by the caller's.
  ContextServices services = system_context_services();
  services.env = std::move(env);
  return std::make_shared<BridgeContext>(state.api_origin.value_or(std::string()), state.device_name,
                                         std::move(services));
}

std::shared_ptr<BridgeHost> make_bridge_host(const std::shared_ptr<BridgeContext>& ctx,
                                             std::shared_ptr<CredentialApi> api) {
  auto env = ctx->services.env;
  // The callback loads the bridge state whenever it is asked, so the host does not depend on the
  // agent_tools value read at startup.
  auto host = std::make_shared<BridgeHost>(ctx, std::move(api), [env] { return load_bridge_state(*env).agent_tools; });
  // The host's own tools are registered here, one add_local_tool each.
  host->add_local_tool(LocalTool{browser::sign_in_browser_definition(), [ctx, env](const Json& arguments) {
    // Each call makes its own credential client and its own random source;
    // the connection to the browser holds the latter for the whole run.
    auto api = app_link_new(ctx);
    // The callbacks below hold api, random and arguments by reference, so services must not be
    // used once this call has returned.
    SystemRandom random;
    browser::SignInServices services;
    services.release = [&](const std::string& url, const std::optional<std::string>& approval_id) {
      return release_for_url(*api, arguments.value("item_id", std::string()), "browser_sign_in", url, approval_id);
    };
    services.cdp_url = [env] { return env->get("QUOREL_CDP_URL"); };
    // Log lines go to standard error because standard output carries the MCP messages.
    services.log = [](const std::string& line) { std::cerr << line << '\n' << std::flush; };
    services.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    services.connect = [&](std::string_view endpoint, std::string_view url) {
      return browser::cdp_connect(endpoint, url, random);
    };
    return browser::sign_in_browser_call(arguments, services);
  }});
  return host;
}

int run_mcp_mode(const BridgeState& state, std::shared_ptr<const platform::Environment> env, std::ostream& err) {
  // Without this, writing to a client that has closed its end could kill the process by signal
  // instead of failing as a write.
  platform::ignore_broken_pipe_signal();
  if (!state.agent_tools)
    err << "quorel: agent tools are off on this computer \u2014 only connect_quorel_vidor is served; approving it in "
           "Quorel Vidor turns them on.\n"
        << std::flush;
  auto ctx = make_cli_context(state, std::move(env));
  auto host = make_bridge_host(ctx, app_link_new(ctx));
  McpServer server(host, standard_io(), std::make_shared<SystemClock>());
  int code = server.run();
  // Tool threads and a sign-in watcher may still run; they end with the
  // process, without meeting static destructors.
  std::fflush(stdout);
  std::fflush(stderr);
  // std::_Exit need not write out buffered C streams, hence the two flushes just before it.
  std::_Exit(code);
}

int run_sign_out_mode(BridgeContext& ctx, std::ostream& err) {
  auto done = borrow_sign_out(ctx);
  // A failed sign-out is reported with its own error text and exit code 1.
  if (done) {
    err << "quorel: this computer's agent tools are signed out\n";
    return 0;
  }
  err << "quorel: " << bridge_error_text(done.error()) << '\n';
  return 1;
}

int run_agent_status_mode(BridgeContext& ctx, std::ostream& out) {
  bool signed_in = borrow_signed_in(ctx);
  // An answer to "hello" means the app holds the sign-in; otherwise the session's own token store
  // names its kind.
  std::string kept = borrow_ask(ctx, "hello", Json::object(), 40) ? std::string("keychain (held by Quorel Vidor)")
                                                                   : ctx.session()->token_store->kind();
  out << "agent tools: on\n"
      << "connected to: " << ctx.origin << '\n'
      << "signed in: " << (signed_in ? "yes" : "no") << '\n'
      << "kept in: " << kept << '\n';
  return 0;
}

}  // namespace qv::bridge
