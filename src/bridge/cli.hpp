// The command line: which mode a process runs, the gate every mode passes,
// and the modes' exit codes. cli_dispatch runs before anything of the window
// app; nothing here touches a display.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/environment.hpp"

namespace qv::bridge {

enum class Mode { Mcp, Ssh, Sign, SignOut, AgentStatus };

struct ModeChoice {
  Mode mode;
  // The arguments the mode receives (after the mode word, or all of them
  // after the program path for quorel-sign).
  std::vector<std::string> rest;
  bool operator==(const ModeChoice&) const = default;
};

// Nothing when the process is not a command-line process.
std::optional<ModeChoice> choose_mode(const std::vector<std::string>& args);

// What the command line knows of this computer's pairing, from state.json.
struct BridgeState {
  // The paired API origin, only when it passes the origin rule.
  std::optional<std::string> api_origin;
  std::optional<std::string> device_name;
  bool agent_tools = false;
  bool operator==(const BridgeState&) const = default;
};

// Never fails: no folder, no file or a file that does not parse all give the
// empty state.
BridgeState load_bridge_state(const platform::Environment& env);

inline constexpr int exit_refused = 78;

inline constexpr const char* not_connected_text =
    "Quorel Vidor on this computer is not connected to a Quorel account yet. Open the app and press Connect first.";
inline constexpr const char* ssh_feature = "SSH through Vidor (the vault as ssh's agent)";

// The exit code of the mode that ran, or nothing when no mode applies and
// the window app should start. Messages go to `err` ("quorel: " lines);
// only agent-status writes to `out`.
std::optional<int> cli_dispatch(const std::vector<std::string>& args, const platform::Environment& env,
                                std::ostream& out, std::ostream& err);

}  // namespace qv::bridge
