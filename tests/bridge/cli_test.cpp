/*
 * Checks how the program picks a bridge mode from its arguments and what it reads from the saved
 * state, first by calling the functions and then by running the built executable. The two sides of
 * a run meet in state.json: a test writes it into a temporary home, and the child process reads it
 * from there. Exit code, standard error and standard output are then compared, mostly as whole
 * texts. The home starts out empty, so a test that needs a state has to save it before it runs the
 * program.
 */
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "bridge/cli.hpp"
#include "build_settings.hpp"
#include "platform/testing/fake_environment.hpp"
#include "state/state_file.hpp"
#include "support/child.hpp"

namespace qv::bridge {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// The program's own name is looked at before the first argument. `/opt/q/quorel-sign mcp` is
// therefore Sign with `mcp` left as an argument, while `/opt/q/Quorel-Sign mcp` is not that name
// and gives Mcp. Mode words must match in case and stand first: `MCP` and `--open mcp` choose
// nothing. An empty program name, also one left by a trailing slash, chooses nothing even when a
// mode follows.
TEST(ChooseMode, Table) {
  struct Case {
    Args args;
    std::optional<ModeChoice> choice;
  } cases[] = {
      {{}, std::nullopt},
      {{"/usr/bin/quorel-desktop"}, std::nullopt},
      {{"/usr/bin/quorel-desktop", "mcp", "-v"}, ModeChoice{Mode::Mcp, {"-v"}}},
      {{"quorel-desktop", "ssh", "host"}, ModeChoice{Mode::Ssh, {"host"}}},
      {{"quorel-desktop", "sign", "--digest", "ab"}, ModeChoice{Mode::Sign, {"--digest", "ab"}}},
      {{"quorel-desktop", "sign-out"}, ModeChoice{Mode::SignOut, {}}},
      {{"quorel-desktop", "agent-status"}, ModeChoice{Mode::AgentStatus, {}}},
      {{"quorel-desktop", "MCP"}, std::nullopt},
      {{"quorel-desktop", "Sign"}, std::nullopt},
      {{"quorel-desktop", "--open", "mcp"}, std::nullopt},
      {{"quorel-desktop", ""}, std::nullopt},
      {{"/opt/q/quorel-sign", "mcp"}, ModeChoice{Mode::Sign, {"mcp"}}},
      {{"/opt/q/quorel-sign"}, ModeChoice{Mode::Sign, {}}},
      {{"quorel-sign.exe", "--label", "x"}, ModeChoice{Mode::Sign, {"--label", "x"}}},
      {{"/opt/q/Quorel-Sign", "mcp"}, ModeChoice{Mode::Mcp, {}}},
      {{"/opt/q/quorel-sign.tar.gz", "x"}, std::nullopt},
      {{"", "mcp"}, std::nullopt},
      {{"/opt/q/", "mcp"}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_mode(c.args), c.choice) << fmt::format("{}", fmt::join(c.args, " "));
}

TEST(LoadBridgeState, KeepsOnlyTheApiOriginAndReadsTheSwitch) {
  char pattern[] = "/tmp/qv-bridge-XXXXXX";
  ASSERT_TRUE(mkdtemp(pattern));
  fs::path home = pattern;
  platform::testing::FakeEnvironment env{{"XDG_CONFIG_HOME", (home / "cfg").string()}};
  fs::path dir = home / "cfg" / build::app_identifier;
  fs::create_directories(dir);
  // Each write replaces the whole file, so the steps below do not build on one another.
  auto write = [&](const Stored& s) { std::ofstream(dir / "state.json", std::ios::binary) << format_stored(s); };
  std::string api = fmt::format("https://{}", build::api_host);

  EXPECT_EQ(load_bridge_state(env), BridgeState{});
  write(Stored{DeviceState{"t", api, "d", "Ada", "tpm"}, std::nullopt, std::nullopt, true});
  EXPECT_EQ(load_bridge_state(env), (BridgeState{api, "Ada", true}));
  // Another host costs only the origin: the name and the switch are still read.
  write(Stored{DeviceState{"t", fmt::format("https://{}", build::console_host), "d", "Ada", "tpm"}, {}, {}, false});
  EXPECT_EQ(load_bridge_state(env), (BridgeState{std::nullopt, "Ada", false}));
  // The origin is compared as exact text, so a single slash at the end is enough to drop it.
  write(Stored{DeviceState{"t", api + "/", "d", "Ada", "tpm"}, {}, {}, true});
  EXPECT_EQ(load_bridge_state(env), (BridgeState{std::nullopt, "Ada", true}));
  // Both values agree, yet a repeated key makes the whole file count as unreadable, and the switch
  // falls back to off.
  std::ofstream(dir / "state.json", std::ios::binary) << R"({"agent_tools": true, "agent_tools": true})";
  EXPECT_EQ(load_bridge_state(env), BridgeState{});
  EXPECT_EQ(load_bridge_state(platform::testing::FakeEnvironment{}), BridgeState{}) << "no folder at all";
  fs::remove_all(home);
}

// One run and its complete expected result. argv includes the program name, which need not be the
// path of the file that is started. `out` is empty unless given, so such a case also demands that
// nothing is printed.
struct ModeCase {
  std::vector<std::string> argv;
  int code;
  std::string err;
  std::string out = "";
};

// The real executable, started the way an agent or a person starts it.
class CommandLine : public ::testing::Test {
 protected:
  CommandLine() {
    char pattern[] = "/tmp/qv-cli-XXXXXX";
    // Throws because the framework's ASSERT macros cannot be used in a constructor.
    if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    home_ = pattern;
  }
  ~CommandLine() override { fs::remove_all(home_); }

  // Writes the state where the child looks for it by HOME, replacing an earlier one. Without
  // pairing no device is stored, and `origin` has no effect.
  void save(bool paired, bool tools, std::string origin = fmt::format("https://{}", build::api_host)) {
    fs::path dir = home_ / ".config" / build::app_identifier;
    fs::create_directories(dir);
    Stored s;
    if (paired) s.device = DeviceState{"prod", origin, "dev-1", "Ada's laptop", "software_ksp"};
    s.agent_tools = tools;
    std::ofstream(dir / "state.json", std::ios::binary) << format_stored(s);
  }

  // `exe` is the file that is started and argv[0] only the name it is told, so one binary can be
  // tried under many names. HOME points at the temporary folder, which keeps the state of the
  // person running the tests out of it.
  testing::ChildResult run(const std::vector<std::string>& argv, const std::string& exe = desktop()) {
    return testing::run_child(exe, argv, {"HOME=" + home_.string(), "PATH=/usr/bin:/bin"});
  }

  void expect_runs(const std::string& setting, const std::vector<ModeCase>& cases) {
    for (const auto& c : cases) {
      auto r = run(c.argv);
      std::string what = fmt::format("{}: {}", setting, fmt::join(c.argv, " "));
      EXPECT_EQ(r.exit_code, c.code) << what;
      EXPECT_EQ(r.err, c.err) << what;
      EXPECT_EQ(r.out, c.out) << what;
    }
  }

  static std::string desktop() { return std::string(QV_BINARY_DIR) + "/quorel-desktop"; }
  static std::string sign_link() { return std::string(QV_BINARY_DIR) + "/quorel-sign"; }

  fs::path home_;
};

// The escapes in these messages are UTF-8 bytes, here an arrow and further down a dash. The texts
// are compared byte for byte, so they must change together with the program's.
const std::string tools_off =
    "quorel: Agent tools are off on this computer. Turn them on in Quorel Vidor: Settings \xE2\x86\x92 Agent tools.\n";
const std::string not_connected =
    "quorel: Quorel Vidor on this computer is not connected to a Quorel account yet. Open the app and press Connect "
    "first.\n";
const std::string memory_notice =
    "quorel: this system's key store is not wired for agent tools yet \xE2\x80\x94 the sign-in lasts for this run only\n";
const std::string sign_usage =
    "usage: quorel-sign [--list] [--key ITEM] [--alg ALGORITHM] [--label TEXT] [--digest HEX] [--format "
    "base64|hex|der|raw] [--out FILE] [FILE|-]\n";
const std::string ssh_line =
    "quorel: ssh: not_on_windows_yet: SSH through Vidor (the vault as ssh's agent) is not in Quorel Vidor for Windows "
    "yet \xE2\x80\x94 use it from macOS or Linux for now.\n";

// With the switch on and an origin present, each mode gets as far as its own code. For `sign
// --help` the usage text is itself the error message and is then printed once more, so it is
// expected twice. The signing cases end on their arguments or their input file, and their output
// has no notice about the key store.
TEST_F(CommandLine, PairedWithAgentToolsOn) {
  save(true, true);
  const std::string d = desktop();
  expect_runs("on", {
      {{d, "ssh", "-T", "host"}, 2, ssh_line},
      // Standard input is /dev/null: the server ends at once.
      {{d, "mcp"}, 0, ""},
      {{d, "sign", "--help"}, 2, "quorel-sign: " + sign_usage + sign_usage},
      {{d, "sign-out"}, 0, memory_notice + "quorel: this computer's agent tools are signed out\n"},
      {{d, "agent-status"}, 0, memory_notice,
       fmt::format("agent tools: on\nconnected to: https://{}\nsigned in: no\nkept in: memory\n", build::api_host)},
      // Under its own name every argument is the signing command line's: "mcp" is the file to sign.
      {{"/elsewhere/quorel-sign", "mcp"}, 2, "quorel-sign: --key and --alg are required\n" + sign_usage},
      {{"quorel-sign.exe", "--key", "k", "--alg", "ECDSA_SHA_256", "/nowhere/x"}, 2,
       "quorel-sign: /nowhere/x could not be read (NotFound)\n"},
  });
}

// The switch is checked before a mode looks at its arguments: `--digest 00` lacks a key, yet the
// answer is the message about the switch and not the usage. Only mcp on a paired computer goes on,
// since the one tool it then serves is the way to turn the switch on. Unpaired, mcp is refused
// like the others.
TEST_F(CommandLine, AgentToolsOffLetsOnlyMcpOfAPairedComputerThrough) {
  save(true, false);
  const std::string d = desktop();
  expect_runs("off", {
      {{d, "agent-status"}, 78, tools_off},
      {{d, "sign"}, 78, tools_off},
      {{d, "sign-out"}, 78, tools_off},
      {{d, "ssh"}, 78, tools_off},
      {{"/x/quorel-sign", "--digest", "00"}, 78, tools_off},
      {{d, "mcp"}, 0,
       "quorel: agent tools are off on this computer \xE2\x80\x94 only connect_quorel_vidor is served; approving it in "
       "Quorel Vidor turns them on.\n"},
  });
  save(false, false);
  expect_runs("off, unpaired", {{{d, "mcp"}, 78, tools_off}});
}

TEST_F(CommandLine, AgentToolsOnWithoutAnApiOriginIsNotConnected) {
  const std::string d = desktop();
  // Three ways to end up without an origin: no device stored, another host, and the right host
  // with a slash too many. The exit code is the same as for the switch being off, so only the
  // message tells the two apart.
  for (auto [paired, origin] : {std::pair{false, std::string()},
                                std::pair{true, fmt::format("https://{}", build::console_host)},
                                std::pair{true, fmt::format("https://{}/", build::api_host)}}) {
    save(paired, true, origin);
    expect_runs(origin.c_str(), {
        {{d, "mcp"}, 78, not_connected},
        {{d, "ssh"}, 78, not_connected},
        {{d, "agent-status"}, 78, not_connected},
    });
  }
}

TEST_F(CommandLine, UnreadableStateCountsAsAgentToolsOff) {
  const std::string d = desktop();
  expect_runs("no file", {{{d, "mcp"}, 78, tools_off}});
  save(true, true);
  // Appends to a state that was paired and switched on. The extra text spoils the whole file, so
  // the answer is that the tools are off, not that the computer is unconnected.
  std::ofstream(home_ / ".config" / build::app_identifier / "state.json", std::ios::app) << " trailing";
  expect_runs("broken", {{{d, "ssh"}, 78, tools_off}});
}

// These arguments choose no mode, so the program must go on to the window even though the tools
// are on. Exit code 1 and the start-up message show that it got there.
TEST_F(CommandLine, NoModeStartsTheWindowApp) {
  save(true, true);
  const std::string d = desktop();
  // No display here (and no window at all in the sanitized build): the
  // window app starts and stops at once with the start-up failure.
  for (const auto& argv : std::vector<std::vector<std::string>>{{d}, {d, "MCP"}, {d, "--minimized"}, {"/opt/q/", "mcp"}}) {
    auto r = run(argv);
    std::string what = fmt::format("{}", fmt::join(argv, " "));
    EXPECT_EQ(r.exit_code, 1) << what;
    // Only the beginning is compared, because the reason after it depends on the machine and the
    // build.
    EXPECT_TRUE(r.err.starts_with("Quorel Vidor failed to start: ")) << what << ": " << r.err;
    EXPECT_EQ(r.out, "") << what;
  }
}

TEST_F(CommandLine, TheQuorelSignLinkIsTheSameProgram) {
  ASSERT_TRUE(fs::exists(sign_link()));
  // This asks whether both paths lead to the same file, so a copy with equal bytes would fail.
  EXPECT_TRUE(fs::equivalent(sign_link(), desktop())) << "a hard link, not a copy";
  save(true, false);
  // Starts the link itself under its own path. With the switch off, the refusal shows that the
  // bridge's check also runs under this name.
  auto r = run({sign_link(), "mcp"}, sign_link());
  EXPECT_EQ(r.exit_code, 78);
  EXPECT_EQ(r.err, tools_off);
}

}  // namespace
}  // namespace qv::bridge
