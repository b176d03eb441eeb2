/*
 * Picks a command-line mode from the program name or first argument, reads the pairing state, and
 * runs the mode if the gate allows it. Without a matching mode it returns nothing before reading
 * any state, and the caller can start the window app. The gate comes before every mode, so a
 * refused one never starts.
 */
#include "bridge/cli.hpp"

#include <array>
#include <filesystem>
#include <string_view>
#include <utility>

#include "bridge/agent_tools.hpp"
#include "bridge/cli_modes.hpp"
#include "bridge/sign_cli.hpp"
#include "ipc/bridge_error.hpp"
#include "platform/folders.hpp"
#include "state/state_file.hpp"
#include "platform/standard_input.hpp"

namespace qv::bridge {
namespace {

// Words must match exactly. A new mode needs an entry here and a case in cli_dispatch.
constexpr std::array<std::pair<std::string_view, Mode>, 5> mode_words{{
    {"mcp", Mode::Mcp},
    {"ssh", Mode::Ssh},
    {"sign", Mode::Sign},
    {"sign-out", Mode::SignOut},
    {"agent-status", Mode::AgentStatus},
}};

// True when the mode may run: the gate's refusals are written here.
bool gate_passes(Mode mode, const BridgeState& state, std::ostream& err) {
  if (state.agent_tools && !state.api_origin) {
    err << "quorel: " << not_connected_text << '\n';
    return false;
  }
  // With the tools off, only mcp on a paired computer gets through. An unpaired computer with the
  // tools off is told about the tools, not the pairing.
  if (!state.agent_tools && !(mode == Mode::Mcp && state.api_origin)) {
    err << "quorel: " << tools_off_text << '\n';
    return false;
  }
  return true;
}

}  // namespace

std::optional<ModeChoice> choose_mode(const std::vector<std::string>& args) {
  if (args.empty()) return std::nullopt;
  std::string stem = std::filesystem::path(args[0]).stem().string();
  if (stem.empty()) return std::nullopt;
  // The program name decides before any word: `quorel-sign.exe a b` and `quorel sign a b` both
  // give Sign with {a, b}.
  if (stem == "quorel-sign") return ModeChoice{Mode::Sign, std::vector<std::string>(args.begin() + 1, args.end())};
  if (args.size() < 2) return std::nullopt;
  for (const auto& [word, mode] : mode_words) {
    if (args[1] == word) return ModeChoice{mode, std::vector<std::string>(args.begin() + 2, args.end())};
  }
  return std::nullopt;
}

BridgeState load_bridge_state(const platform::Environment& env) {
  auto folder = platform::app_data_dir_from_env(env);
  if (!folder) return {};
  StateRead read = read_state_file(*folder);
  BridgeState state;
  state.agent_tools = read.stored.agent_tools;
  if (read.stored.device) {
    state.device_name = read.stored.device->name;
    // An origin that fails the rule is dropped while the device name stays, so the gate treats the
    // computer as not connected.
    if (accepted_api_origin(read.stored.device->api_origin)) state.api_origin = read.stored.device->api_origin;
  }
  return state;
}

std::optional<int> cli_dispatch(const std::vector<std::string>& args, const platform::Environment& env,
                                std::ostream& out, std::ostream& err) {
  auto choice = choose_mode(args);
  if (!choice) return std::nullopt;
  BridgeState state = load_bridge_state(env);
  if (!gate_passes(choice->mode, state, err)) return exit_refused;
  // The environment lives as long as the process; the modes share it.
  std::shared_ptr<const platform::Environment> shared_env(&env, [](const platform::Environment*) {});
  switch (choice->mode) {
    // Passes the gate like the others, then always ends with exit code 2.
    case Mode::Ssh:
      err << "quorel: ssh: " << bridge_error_text(not_on_windows_yet_error(ssh_feature)) << '\n';
      return 2;
    case Mode::Mcp:
      return run_mcp_mode(state, shared_env, err);
    case Mode::SignOut:
      return run_sign_out_mode(*make_cli_context(state, shared_env), err);
    case Mode::AgentStatus:
      return run_agent_status_mode(*make_cli_context(state, shared_env), out);
    case Mode::Sign:
      break;
  }
  // The context is made through a callback, so it is built only if sign_cli_main asks for it. The
  // callback refers to locals of this function and must not be kept after the call.
  return sign_cli_main(
      choice->rest, [&] { return make_cli_context(state, shared_env); },
      SignIo{[](char* buffer, std::size_t size) { return platform::read_standard_input(buffer, size); }, out, err});
}

}  // namespace qv::bridge
