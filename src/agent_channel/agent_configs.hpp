// The AI agents' MCP configuration files: which of their server entries
// name the vault's remote MCP address or this bridge, adding the bridge to
// the Claude apps, and switching a remote entry to the bridge.
//
// The commands are synchronous, keep nothing between calls and never touch
// the vault or the network. A file they cannot read as JSON (comments
// included) is left exactly as it is.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "ipc/ipc.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "platform/folders.hpp"
#include "platform/opener.hpp"

namespace qv::agent_channel {

enum class AgentKind { Cursor, Vscode, Code, Desktop };

struct AgentInfo {
  AgentKind kind;
  const char* word;
  const char* label;
  // Under the profile folder when true, else under the roaming folder.
  bool in_profile;
  // The file's path below that folder, joined segment by segment.
  std::array<const char*, 3> segments;
  // The key of the server map in the file.
  const char* map_key;
};

const AgentInfo& agent_info(AgentKind kind);
std::optional<AgentKind> agent_from_word(std::string_view word);

// The name under which the bridge is added.
inline constexpr const char* bridge_entry_name = "quorel-vault";

struct AgentSetupServices {
  // home_dir is the profile folder; the roaming folder is the other base.
  const platform::Folders& folders;
  const Clock& clock;
  platform::Opener& opener;
  // The running executable's path as text ("" when it cannot be read).
  std::function<std::string()> current_exe;
  // Names the temporary files.
  unsigned long process_id;
};

struct AgentConfigPath {
  std::filesystem::path file;
  const char* map_key;
};

// The agent's file, or none when its base folder is unknown.
std::optional<AgentConfigPath> agent_config_path(const AgentSetupServices& s, AgentKind kind);

// allowed_mcp_hosts: the identity server's console, API and account hosts.
bool is_allowed_mcp_host(std::string_view host);

// The entry that starts this program as the bridge: {"args":["mcp"],
// "command": exe}, with "type":"stdio" for VS Code and Claude Code.
json::Json bridge_entry(AgentKind kind, const std::string& exe);
// An object whose "url" (or "serverUrl" when it has no "url") is https on
// one of the identity server's hosts with the path /mcp/credentials,
// trailing "/" aside.
bool is_remote_entry(const json::Json& entry);
// An object whose "args" is ["mcp"] and whose "command" is `exe` or ends in
// the path component "quorel-desktop" (another installation of ours).
bool is_bridge_entry(const json::Json& entry, const std::string& exe);

// The commands' bodies; failures are the sentences the person sees.
ipc::Json claude_apps(const AgentSetupServices& s);
Result<ipc::Json, std::string> claude_connect(const AgentSetupServices& s, std::string_view kind);
ipc::Json agent_configs(const AgentSetupServices& s);

struct SwitchAsk {
  AgentKind agent;
  std::optional<std::string> project;
  std::string name;
};
// The argument `ask` as the shell's reader reads it; the error is the detail.
Result<SwitchAsk, std::string> read_switch_ask(const json::Json& ask);
Result<ipc::Json, std::string> agent_config_switch(const AgentSetupServices& s, const SwitchAsk& ask);

// claude_apps, claude_connect, agent_configs, agent_config_switch and
// agent_app_install.
ipc::Handlers setup_handlers(AgentSetupServices& services);

}  // namespace qv::agent_channel
