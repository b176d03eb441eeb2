// The `mcp` mode: an MCP server over standard input and output, one JSON-RPC
// message per line. It answers initialize, ping and tools/list itself, runs
// connect_quorel_vidor, forwards other tools to the remote credential MCP
// and runs the host's own tools on threads of their own.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <string_view>

#include "bridge/bridge_host.hpp"

namespace qv::bridge {

// The longest input line served; a longer one is answered as a parse error.
inline constexpr std::size_t max_input_line = 524'288;

// What the hand-over watcher compares: the executable's size and last-write
// time (absent when the file system gives none).
struct ExeStamp {
  std::uint64_t size = 0;
  std::optional<std::int64_t> mtime_ns;
  bool operator==(const ExeStamp&) const = default;
};

// The stamp of a file; none for a folder, a symbolic link or an unreadable path.
std::optional<ExeStamp> exe_stamp_of(const std::string& path);

struct McpIo {
  // Bytes read into the buffer, 0 at the end of input, or the system error.
  std::function<Result<std::size_t, int>(char* buffer, std::size_t size)> read_input;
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
};

// The process's standard streams.
McpIo standard_io();

class McpServer {
 public:
  McpServer(std::shared_ptr<BridgeHost> host, McpIo io, std::shared_ptr<const Clock> clock);
  ~McpServer();

  // Serves until the input ends (or a line is not UTF-8); answers 0.
  int run();

  // One input line, without its line feed (tests drive this directly).
  void handle_line(std::string_view line);
  // What the end of input does: withdraw pending approvals, tell the app.
  void finish();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The tool definition of connect_quorel_vidor and the server's description.
Json connect_tool_definition();
Json server_info();
std::string tool_fingerprint_of(const Json& tool);

}  // namespace qv::bridge
