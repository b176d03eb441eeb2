// The MCP server's line handler: any input lines are answered or ignored,
// never a crash, and every answer is one line of JSON-RPC 2.0. Driven
// through McpServer::handle_line with a signed-in session, the remote
// credential MCP and the app's channel played by in-process doubles.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/json.hpp"
#include "support/mcp_rig.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using qv::bridge::testing::McpRig;
  McpRig rig;
  rig.sessions.callback_wait = std::chrono::milliseconds(0);
  rig.start();
  rig.sign_in();
  std::string_view input(reinterpret_cast<const char*>(data), size);
  while (!input.empty()) {
    const auto lf = input.find('\n');
    const std::string_view line = input.substr(0, lf);
    input.remove_prefix(lf == std::string_view::npos ? input.size() : lf + 1);
    for (const auto& answer : rig.send(line)) {
      auto parsed = qv::json::parse_strict(answer);
      if (!parsed || !parsed->is_object() || parsed->value("jsonrpc", "") != "2.0") std::abort();
    }
  }
  rig.server->finish();
  rig.join();
  return 0;
}
