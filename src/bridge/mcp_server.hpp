// The `mcp` mode: an MCP server over standard input and output, one JSON-RPC
// message per line. It answers initialize, ping and tools/list itself, runs
// connect_quorel_vidor, forwards other tools to the remote credential MCP
// and runs the host's own tools on threads of their own.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/bridge_host.hpp"
#include "bridge/mcp_framing.hpp"
#include "bridge/mcp_handover.hpp"
#include "bridge/mcp_tools.hpp"

namespace qv::bridge {

struct McpIo {
  // Bytes read into the buffer, 0 at the end of input, or the system error.
  LineReader::Read read_input;
  // Writes the bytes and flushes; errors are ignored.
  std::function<void(std::string_view)> write_output;
  std::function<void(std::string_view)> write_error;
  // Starts a detached thread.
  std::function<void(std::function<void()>)> start_thread;
  // Reads an environment variable and removes it from the process.
  std::function<std::optional<std::string>(const char* name)> take_env;
  // The running executable's stamp now (size, last-write time), if it can
  // be read; none for a folder, a link or an unreadable path.
  std::function<std::optional<ExeStamp>()> exe_stamp;
  // Hands the connection to the updated executable; unset: no_handover.
  HandoverStep hand_over;
};

// The process's standard streams.
McpIo standard_io();

class McpServer {
 public:
  McpServer(std::shared_ptr<BridgeHost> host, McpIo io, std::shared_ptr<const Clock> clock);
  ~McpServer();

  // Serves until the input ends (or a line is not UTF-8); answers 0.
  int run();

  // One input line, without its line feed; its answers go to write_output
  // (a host tool's answer later, from its own thread). Tests and the fuzzer
  // drive this directly.
  void handle_line(std::string_view line);
  // What the end of input does: withdraw pending approvals, tell the app.
  void finish();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The server's description in the initialize result.
Json server_info();

}  // namespace qv::bridge
