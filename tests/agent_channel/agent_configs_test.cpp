/*
 * Drives the commands that list, switch and connect the vault's entries in the settings files of
 * four agents, and checks what each call leaves on disk. Most tests write settings into a
 * temporary folder, send a command by name through a registry that answers inline, then compare
 * the answer, the file bytes, modes and folder listings. Environment, clock and executable path
 * are shared between test and handlers, so changing one between two calls changes what the next
 * call sees. A change is expected to make a backup first, then a temporary file, then a rename; a
 * refused change must leave the settings as they were.
 */
#include "agent_channel/agent_configs.hpp"

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "agent_channel/config_file.hpp"
#include "build_settings.hpp"
#include "ipc/ipc.hpp"
#include "common/json.hpp"
#include "common/testing/fake_clock.hpp"
#include "common/testing/temp_dir.hpp"
#include "common/testing/write_faults.hpp"
#include "platform/testing/fake_environment.hpp"
#include "platform/testing/recording_opener.hpp"

namespace qv::agent_channel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using qv::testing::file_mode;
using qv::testing::read_file;

constexpr const char* our_exe = "/opt/quorel/quorel-desktop";
constexpr unsigned long our_pid = 4242;
constexpr std::int64_t now = 1'700'000'000;
// Suffix of a backup made while the fake clock still stands at `now`. A test that advances the
// clock can no longer find new backups under this name.
const std::string stamp = ".quorel-backup-1700000000";

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// matched again: "a" to "aa" turns "aba" into "aabaa" and ends. `from` must not be empty, since an
// empty text is found at every position and the loop would not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// A fixture of the real shape, with the identity server's hosts of this build.
std::string fixture(const char* name) {
  // The fixtures carry placeholders instead of hosts, so the same files match whatever hosts the
  // build was configured with; a host written out in a fixture would be taken for someone else's
  // server.
  std::string text = read_file(fs::path(QV_SOURCE_DIR) / "tests/fixtures/agent-configs" / name);
  replace_all(text, "@API_HOST@", build::api_host);
  replace_all(text, "@ACCOUNT_HOST@", build::account_host);
  replace_all(text, "@CONSOLE_HOST@", build::console_host);
  return text;
}

// A text that does not parse is recorded as a failure and gives null, so the test runs on and its
// comparison fails too instead of throwing. Numbers keep their spelling, which lets the result be
// dumped again and compared as text.
json doc_of(std::string_view text) {
  auto doc = qv::json::parse_strict_keeping_numbers(text);
  EXPECT_TRUE(doc) << text;
  return doc ? *doc : json();
}

// The expected form of an entry that starts the local program. `typed` adds the "type" key, which
// the tests expect for Claude Code and VS Code but not for Cursor and Claude Desktop. The
// one-element list becomes the array ["mcp"], not a string.
json bridge(bool typed, const std::string& exe = our_exe) {
  json entry = {{"args", {"mcp"}}, {"command", exe}};
  if (typed) entry["type"] = "stdio";
  return entry;
}

json remote(const std::string& host) { return {{"url", "https://" + host + "/mcp/credentials"}}; }

// Outcome of one command: the handler's reply fills one of the two. Both stay empty if no reply
// came, so comparing either with an expected value fails rather than passing by accident.
struct Call {
  std::optional<json> answer;
  std::optional<std::string> failure;
};

// Gives each test its own home and roaming folder below a temporary directory, and a registry
// holding the handlers under test. The members are declared in order of dependence: the folders
// read the environment, the services refer to folders, clock and opener, and the registry needs
// the executor, so reordering them would hand out references to members not yet constructed.
class AgentSetup : public ::testing::Test {
 protected:
  // Only the home folder is created. The roaming folder stays absent until a test writes there,
  // which is why a fresh setup has no Claude Desktop to offer.
  AgentSetup() {
    env_.set("HOME", home().string());
    env_.set("XDG_CONFIG_HOME", roaming().string());
    fs::create_directories(home());
    registry_.add(setup_handlers(services_));
  }

  // These helpers only compute paths and touch nothing on disk, so a test can name a file before
  // it exists or after it was removed.
  fs::path home() const { return dir_.path() / "home"; }
  fs::path roaming() const { return dir_.path() / "config"; }
  fs::path claude_code() const { return home() / ".claude.json"; }
  fs::path cursor() const { return home() / ".cursor" / "mcp.json"; }
  fs::path vscode() const { return roaming() / "Code" / "User" / "mcp.json"; }
  fs::path desktop() const { return roaming() / "Claude" / "claude_desktop_config.json"; }

  // Replaces any earlier content. The stream is a temporary that closes at the end of its
  // statement, so the bytes are written before the mode is set, and setting it explicitly keeps
  // the umask out of the result. The default 0640 differs from the 0600 of a newly created file,
  // so a lost mode shows.
  static void put(const fs::path& path, std::string_view bytes, fs::perms mode = fs::perms(0640)) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    fs::permissions(path, mode);
  }
  // Claude Code's file gets 0600 and the others 0640, so a test that walks through all four sees
  // two different modes preserved.
  void put_fixtures() {
    put(claude_code(), fixture("claude.json"), fs::perms(0600));
    put(cursor(), fixture("cursor-mcp.json"));
    put(vscode(), fixture("vscode-mcp.json"));
    put(desktop(), fixture("claude_desktop_config.json"));
  }

  // The callback writes into a local variable by reference, so it must have run before this
  // returns; the inline executor is what makes that hold. An unknown command name fails here, not
  // at the caller's comparison.
  Call invoke(std::string_view name, const json& args = json::object()) {
    Call call;
    bool handled = registry_.invoke(name, args, [&](ipc::Outcome outcome) {
      if (outcome)
        call.answer = *outcome;
      else
        call.failure = outcome.error().text;
    });
    EXPECT_TRUE(handled) << name;
    return call;
  }
  // The "project" key is left out when none is given. Sending it as null is a separate case,
  // covered by the argument test.
  Call switch_entry(const char* agent, const std::string& name, std::optional<std::string> project = {}) {
    json ask = {{"agent", agent}, {"name", name}};
    if (project) ask["project"] = *project;
    return invoke("agent_config_switch", {{"ask", ask}});
  }

  // Directory iteration has no fixed order, hence the sort. Comparing the full list is how the
  // tests notice a stray backup or temporary file, dot files included. The folder must exist, or
  // the iterator throws.
  static std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  qv::testing::TempDir dir_;
  platform::testing::FakeEnvironment env_;
  platform::Folders folders_{env_};
  qv::testing::FakeClock clock_{now};
  platform::testing::RecordingOpener opener_;
  // Read anew through the lambda in `services_` at each request. Assigning another path plays a
  // moved program, and an empty one plays a program that cannot find its own path.
  std::string exe_ = our_exe;
  AgentSetupServices services_{folders_, clock_, opener_, [this] { return exe_; }, our_pid};
  ipc::InlineExecutor inline_;
  ipc::Registry registry_{inline_, inline_};
};

// The expected order is part of the contract: agents in a fixed sequence, and within Claude Code
// the top level (null project) before the projects, here "infra" before "shop".
TEST_F(AgentSetup, ListsTheVaultsEntriesOfEveryAgentInOrder) {
  put_fixtures();
  auto row = [](const char* agent, const char* label, const fs::path& path, json project, const char* name,
                const char* over) {
    return json{{"agent", agent}, {"label", label}, {"path", path.string()},
                {"project", project}, {"name", name}, {"over", over}};
  };
  // The look-alikes (http, a host that only begins like ours), other servers
  // and empty maps give no row; another installation of ours is a bridge.
  json expected = {
      row("code", "Claude Code", claude_code(), nullptr, "orbiline", "internet"),
      row("code", "Claude Code", claude_code(), "/home/elodie/src/infra", "creds", "bridge"),
      row("code", "Claude Code", claude_code(), "/home/elodie/src/shop", "vault", "internet"),
      row("cursor", "Cursor", cursor(), nullptr, "quorel-vault", "internet"),
      row("vscode", "VS Code", vscode(), nullptr, "vidor", "internet"),
      row("desktop", "Claude Desktop", desktop(), nullptr, "quorel", "internet"),
  };
  EXPECT_EQ(invoke("agent_configs").answer, expected);

  // What cannot be read as a JSON object leaves that agent out.
  put(cursor(), "// mine\n" + fixture("cursor-mcp.json"));
  // Valid JSON, but an array at the top, so it fails for a different reason than the comment in
  // Cursor's file.
  put(vscode(), "[]");
  fs::remove(desktop());
  // Replacing zero characters at position 1 inserts the text right behind the opening brace. The
  // rest of the document stays valid, so the repeated key alone makes it unreadable.
  put(claude_code(), fixture("claude.json").replace(1, 0, "\n  \"dup\": 1, \"dup\": 2,"));
  EXPECT_EQ(invoke("agent_configs").answer, json::array());
}

TEST(AgentEntries, RemoteAndBridgeEntries) {
  const std::string api = build::api_host;
  // Scheme case, user name, port, query and trailing slashes do not matter, but the host must
  // match as a whole and the path must be exactly the credentials one. A "url" that is present
  // with the wrong type also rules the entry out: with "url" set to 7, a good "serverUrl" is not
  // consulted.
  struct Case {
    json entry;
    bool remote;
  } remote_cases[] = {
      {remote(api), true},
      {remote(build::console_host), true},
      {{{"url", "https://" + api + "/mcp/credentials///"}}, true},
      {{{"url", "HTTPS://" + std::string(build::account_host) + "/mcp/credentials"}}, true},
      {{{"url", "https://agent@" + api + ":8443/mcp/credentials?from=cursor"}}, true},
      {{{"serverUrl", "https://" + api + "/mcp/credentials"}}, true},
      {{{"url", 7}, {"serverUrl", "https://" + api + "/mcp/credentials"}}, false},
      {{{"url", "http://" + api + "/mcp/credentials"}}, false},
      {{{"url", "https://" + api + ".example.net/mcp/credentials"}}, false},
      {{{"url", "https://" + api + "/mcp/credentials/x"}}, false},
      {{{"url", "https://" + api + "/mcp"}}, false},
      {{{"url", "not a url"}}, false},
      {json("https://" + api + "/mcp/credentials"), false},
  };
  for (const auto& c : remote_cases) EXPECT_EQ(is_remote_entry(c.entry), c.remote) << c.entry.dump();

  // A bridge needs args of exactly ["mcp"] and a command that is either the given path itself or
  // has the file name quorel-desktop in any folder. So "/opt/other/agent" passes only because it
  // equals `exe`, while "quorel-desktop-old" fails on its name. An extra "type" key does no harm.
  struct BridgeCase {
    json entry;
    std::string exe;
    bool bridge;
  } bridge_cases[] = {
      {bridge(false), our_exe, true},
      {bridge(true, "/usr/lib/quorel/quorel-desktop"), our_exe, true},
      {bridge(false, "quorel-desktop"), our_exe, true},
      {bridge(false, "/opt/quorel/quorel-desktop-old"), our_exe, false},
      {bridge(false, "/opt/other/agent"), "/opt/other/agent", true},
      {{{"args", {"mcp", "-v"}}, {"command", our_exe}}, our_exe, false},
      {{{"args", "mcp"}, {"command", our_exe}}, our_exe, false},
      {{{"args", {"mcp"}}, {"command", 5}}, our_exe, false},
      // Without a readable path of our own an entry without a command is
      // still not ours.
      {{{"args", {"mcp"}}}, "", false},
      {json::array({"mcp"}), our_exe, false},
  };
  for (const auto& c : bridge_cases) EXPECT_EQ(is_bridge_entry(c.entry, c.exe), c.bridge) << c.entry.dump();
}

TEST_F(AgentSetup, SwitchingARemoteEntryChangesThatEntryAndNothingElse) {
  struct Case {
    const char* agent;
    const char* label;
    fs::path file;
    // The key holding the servers: VS Code uses "servers" where the others use "mcpServers".
    const char* map;
    const char* name;
    bool typed;
  } cases[] = {
      {"code", "Claude Code", claude_code(), "mcpServers", "orbiline", true},
      {"cursor", "Cursor", cursor(), "mcpServers", "quorel-vault", false},
      {"vscode", "VS Code", vscode(), "servers", "vidor", true},
      {"desktop", "Claude Desktop", desktop(), "mcpServers", "quorel", false},
  };
  put_fixtures();
  for (const auto& c : cases) {
    const std::string before = read_file(c.file);
    const auto mode = file_mode(c.file);
    Call call = switch_entry(c.agent, c.name);
    ASSERT_TRUE(call.answer) << c.agent << ": " << call.failure.value_or("");
    // The backup lies beside the settings file and its name is the full file name plus the stamp,
    // such as mcp.json.quorel-backup-1700000000.
    const fs::path backup = c.file.parent_path() / (c.file.filename().string() + stamp);
    EXPECT_EQ(*call.answer, (json{{"agent", c.agent}, {"label", c.label}, {"path", c.file.string()},
                                  {"backup", backup.string()}}));
    EXPECT_EQ(read_file(backup), before) << c.agent;
    EXPECT_EQ(file_mode(c.file), mode) << c.agent;
    // A backup with wider permissions than its source would expose whatever credentials the
    // settings hold, so its mode has to match too.
    EXPECT_EQ(file_mode(backup), mode) << c.agent;

    json expected = doc_of(before);
    // The entry is replaced as a whole, not merged: keys that belonged to the remote form, such as
    // its address, must be gone.
    expected[c.map][c.name] = bridge(c.typed);
    const std::string after = read_file(c.file);
    EXPECT_EQ(doc_of(after), expected) << c.agent;
    // Equality of the parsed documents does not cover layout. Comparing the text also fixes the
    // indentation and the closing newline.
    EXPECT_EQ(after, qv::json::dump_pretty_keeping_numbers(expected) + "\n") << c.agent;
    for (const auto& name : names_in(c.file.parent_path())) EXPECT_EQ(name.find("quorel-tmp"), std::string::npos);

    // Switched once; a second time there is nothing of the internet left.
    EXPECT_EQ(switch_entry(c.agent, c.name).failure,
              "That agent no longer uses the internet address, so nothing was changed.");
    EXPECT_EQ(read_file(c.file), after);
  }
  // The numbers and texts that a plain rewrite would have changed.
  const std::string code = read_file(claude_code());
  // Each spelling is one that reading into ordinary numbers would lose. 18446744073709551616 is
  // 2^64, one more than an unsigned 64-bit integer holds, and 1e3 or 1E-7 would come back written
  // differently. The names check that text outside ASCII is not turned into escapes.
  for (const char* kept : {"\"sessionCounter\": 123456789012345678901234567890",
                           "\"promptQueueUseCount\": 18446744073709551616", "\"theme-command\": 1e3",
                           "\"costThreshold\": 1.0", "\"lastCostRatio\": 3.141592653589793238462643383279",
                           "\"tinyDelta\": 1E-7", "\"offset\": -0,", "\"lastCost\": 0.37412350000000001",
                           "\"organizationName\": \"Ökologie & Söhne — 東京支店\"", "\"displayName\": \"Élodie 🐝\"",
                           "\"display\": \"fix the checkout test ✓\""})
    EXPECT_NE(code.find(kept), std::string::npos) << kept;
  EXPECT_NE(read_file(desktop()).find("\"TIMEOUT\": 2.50"), std::string::npos);
}

// A project's entry is not rewritten in place. It is removed there and a bridge is added at the
// top level under the name "quorel-vault", whatever the project called it. The remote entry
// "orbiline" already at the top level does not count as a bridge and stays.
TEST_F(AgentSetup, SwitchingAProjectsEntryMovesItToTheBridgeForEveryProject) {
  put_fixtures();
  const std::string before = read_file(claude_code());
  Call call = switch_entry("code", "vault", "/home/elodie/src/shop");
  ASSERT_TRUE(call.answer) << call.failure.value_or("");
  json expected = doc_of(before);
  expected["projects"]["/home/elodie/src/shop"]["mcpServers"].erase("vault");
  expected["mcpServers"]["quorel-vault"] = bridge(true);
  EXPECT_EQ(doc_of(read_file(claude_code())), expected);
  EXPECT_EQ(read_file(home() / (".claude.json" + stamp)), before);

  // A bridge entry already at the top level, under any name, is enough.
  const json mine = bridge(false, "/usr/lib/quorel/quorel-desktop");
  // The existing bridge points to another installation, /usr/lib/quorel instead of /opt/quorel,
  // and is recognised by its file name. It must be neither rewritten nor joined by a second one.
  put(claude_code(), json{{"mcpServers", {{"mine", mine}}},
                          {"projects", {{"/p", {{"mcpServers", {{"v", remote(build::api_host)}}}}}}}}
                         .dump());
  ASSERT_TRUE(switch_entry("code", "v", "/p").answer);
  // The project keeps its now empty map; only the entry goes.
  EXPECT_EQ(doc_of(read_file(claude_code())),
            (json{{"mcpServers", {{"mine", mine}}}, {"projects", {{"/p", {{"mcpServers", json::object()}}}}}}));

  // Two refusals are told apart. Where the project has no such entry there is nothing to switch.
  // Where it has one but the top-level map is null or an array, there is no place to put the
  // bridge, so the settings count as unreadable; null is not treated as a missing map. The last
  // case shows that a project given for Cursor finds nothing, although "v" is remote at its top
  // level.
  struct Refusal {
    const char* agent;
    std::string document;
    const char* name;
    const char* project;
    std::string failure;
  } refusals[] = {
      {"code", R"({"projects": {"/p": {"mcpServers": {}}}})", "v", "/p",
       "That agent no longer uses the internet address, so nothing was changed."},
      {"code", R"({"projects": {}})", "v", "/p",
       "That agent no longer uses the internet address, so nothing was changed."},
      {"code", R"({"projects": {"/p": []}})", "v", "/p",
       "That agent no longer uses the internet address, so nothing was changed."},
      {"code",
       json{{"mcpServers", nullptr}, {"projects", {{"/p", {{"mcpServers", {{"v", remote(build::api_host)}}}}}}}}
           .dump(),
       "v", "/p", "Claude Code's settings could not be read, so nothing was changed."},
      {"code",
       json{{"mcpServers", json::array()}, {"projects", {{"/p", {{"mcpServers", {{"v", remote(build::api_host)}}}}}}}}
           .dump(),
       "v", "/p", "Claude Code's settings could not be read, so nothing was changed."},
      {"cursor", json{{"mcpServers", {{"v", remote(build::api_host)}}}}.dump(), "v", "/p",
       "That agent no longer uses the internet address, so nothing was changed."},
  };
  for (const auto& r : refusals) {
    const fs::path file = std::string(r.agent) == "code" ? claude_code() : cursor();
    // The switches above succeeded in the same fake second and left a backup of this name, which
    // would otherwise make the check at the end of the round fail.
    fs::remove_all(file.parent_path() / (file.filename().string() + stamp));
    put(file, r.document);
    EXPECT_EQ(switch_entry(r.agent, r.name, r.project).failure, r.failure) << r.document;
    EXPECT_EQ(read_file(file), r.document);
    EXPECT_FALSE(fs::exists(file.parent_path() / (file.filename().string() + stamp))) << r.document;
  }
}

TEST_F(AgentSetup, ASwitchThatCannotBeMadeLeavesTheFileAsItWas) {
  // The "comments" case writes its own opening brace and comment, then appends this text from its
  // second character on, so the comment is the only thing wrong with it.
  const std::string remote_file = json{{"mcpServers", {{"v", remote(build::api_host)}}}}.dump();
  struct Case {
    const char* what;
    std::optional<std::string> bytes;  // of Cursor's file; none = no file
    std::string failure;
  } cases[] = {
      {"no file", std::nullopt, "That agent no longer uses the internet address, so nothing was changed."},
      {"comments", "{\n  // the vault\n" + remote_file.substr(1),
       "Cursor's settings could not be read, so nothing was changed."},
      {"trailing comma", R"({"mcpServers": {"v": {"url": "x"},}})",
       "Cursor's settings could not be read, so nothing was changed."},
      {"not an object", "[" + remote_file + "]", "Cursor's settings could not be read, so nothing was changed."},
      {"only white space", " \n\t", "Cursor's settings could not be read, so nothing was changed."},
      {"a key twice", R"({"mcpServers": {}, "mcpServers": {}})",
       "Cursor's settings could not be read, so nothing was changed."},
      {"map not an object", R"({"mcpServers": [1, 2]})",
       "That agent no longer uses the internet address, so nothing was changed."},
      {"no such entry", json{{"mcpServers", {{"w", remote(build::api_host)}}}}.dump(),
       "That agent no longer uses the internet address, so nothing was changed."},
      {"already the bridge", json{{"mcpServers", {{"v", bridge(false)}}}}.dump(),
       "That agent no longer uses the internet address, so nothing was changed."},
      {"plain http", json{{"mcpServers", {{"v", {{"url", std::string("http://") + build::api_host + "/mcp/credentials"}}}}}}.dump(),
       "That agent no longer uses the internet address, so nothing was changed."},
  };
  for (const auto& c : cases) {
    // Removing the whole folder clears the last round, and for the case without a file it also
    // shows that a refused switch does not create the folder.
    fs::remove_all(cursor().parent_path());
    if (c.bytes) put(cursor(), *c.bytes);
    EXPECT_EQ(switch_entry("cursor", "v").failure, c.failure) << c.what;
    if (c.bytes) {
      EXPECT_EQ(read_file(cursor()), *c.bytes) << c.what;
      // Neither a backup nor a temporary file may appear: the refusal has to come before the first
      // write.
      EXPECT_EQ(names_in(cursor().parent_path()), std::vector<std::string>{"mcp.json"}) << c.what;
    } else {
      EXPECT_FALSE(fs::exists(cursor().parent_path())) << c.what;
    }
  }

  // Without a profile folder (unset or relative) or a path of our own,
  // nothing is changed, even for an agent under the roaming folder.
  put(vscode(), json{{"servers", {{"v", remote(build::api_host)}}}}.dump());
  const std::string vscode_before = read_file(vscode());
  // VS Code's file is readable and holds a remote entry, so the switch would succeed but for the
  // missing path. Writing an entry with an empty command would leave the agent with nothing to
  // start.
  exe_.clear();
  EXPECT_EQ(switch_entry("vscode", "v").failure, "VS Code's settings could not be changed, so nothing was written.");
  exe_ = our_exe;
  // The executable path is back in place, so from here on the home folder alone is the cause. VS
  // Code's own file lies under XDG_CONFIG_HOME, which is still set, yet a relative or missing home
  // refuses the change all the same.
  env_.set("HOME", "home");
  EXPECT_EQ(switch_entry("vscode", "v").failure, "VS Code's settings could not be changed, so nothing was written.");
  env_.unset("HOME");
  EXPECT_EQ(switch_entry("vscode", "v").failure, "VS Code's settings could not be changed, so nothing was written.");
  EXPECT_EQ(read_file(vscode()), vscode_before);
  EXPECT_EQ(invoke("agent_configs").answer, json::array());
  EXPECT_EQ(invoke("claude_apps").answer, json::array());
}

// Malformed arguments must be answered with exact texts, and each detail follows the same prefix,
// even when "ask" is missing altogether.
TEST_F(AgentSetup, TheSwitchsArgumentIsReadAsTheShellReadsIt) {
  const std::string prefix = "invalid args `ask` for command `agent_config_switch`: ";
  struct Case {
    json args;
    std::string detail;
  } cases[] = {
      {json::object(), "command agent_config_switch missing required key ask"},
      {{{"ask", "cursor"}}, "invalid type: string \"cursor\", expected struct SwitchAsk"},
      {{{"ask", {{"name", "v"}}}}, "missing field `agent`"},
      {{{"ask", {{"agent", "zed"}, {"name", "v"}}}},
       "unknown variant `zed`, expected one of `cursor`, `vscode`, `code`, `desktop`"},
      {{{"ask", {{"agent", 1}, {"name", "v"}}}}, "invalid type: integer `1`, expected enum AgentKind"},
      {{{"ask", {{"agent", "cursor"}}}}, "missing field `name`"},
      {{{"ask", {{"agent", "cursor"}, {"name", "v"}, {"project", 5}}}},
       "invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(invoke("agent_config_switch", c.args).failure, prefix + c.detail);
  // A null project is no project.
  EXPECT_EQ(invoke("agent_config_switch", {{"ask", {{"agent", "cursor"}, {"name", "v"}, {"project", nullptr}}}}).failure,
            "That agent no longer uses the internet address, so nothing was changed.");
}

TEST_F(AgentSetup, ConnectingClaudeCodeOnAFreshHomeThenAgainThenAfterAMove) {
  // The entry as shown to the person: wrapped in its name, indented by two spaces, keys in
  // alphabetical order and, unlike the file, no newline at the end.
  const std::string entry_text = std::string("{\n  \"quorel-vault\": {\n    \"args\": [\n      \"mcp\"\n    ],\n") +
                                 "    \"command\": \"/opt/quorel/quorel-desktop\",\n    \"type\": \"stdio\"\n  }\n}";
  // `backup` is null when there was no earlier file or nothing was written. `already` means the
  // right entry was in place, `replaced` that a different one under the same name gave way.
  auto answer = [&](json backup, bool already, bool replaced) {
    return json{{"kind", "code"}, {"label", "Claude Code"}, {"path", claude_code().string()}, {"entry", entry_text},
                {"backup", backup}, {"already", already}, {"replaced", replaced}};
  };
  // Claude Code is listed even though it has no settings file yet; Claude Desktop is missing
  // because its folder does not exist.
  EXPECT_EQ(invoke("claude_apps").answer, (json{{{"kind", "code"}, {"label", "Claude Code"},
                                                {"path", claude_code().string()}, {"connected", false}}}));
  EXPECT_EQ(invoke("claude_connect", {{"kind", "code"}}).answer, answer(nullptr, false, false));
  const std::string fresh =
      "{\n  \"mcpServers\": {\n    \"quorel-vault\": {\n      \"args\": [\n        \"mcp\"\n      ],\n"
      "      \"command\": \"/opt/quorel/quorel-desktop\",\n      \"type\": \"stdio\"\n    }\n  }\n}\n";
  EXPECT_EQ(read_file(claude_code()), fresh);
  // With no earlier file to copy a mode from, the new one is readable by its owner only.
  EXPECT_EQ(file_mode(claude_code()), 0600);
  EXPECT_EQ(names_in(home()), std::vector<std::string>{".claude.json"});
  EXPECT_EQ(invoke("claude_apps").answer.value()[0]["connected"], true);

  // Again: nothing to write.
  EXPECT_EQ(invoke("claude_connect", {{"kind", "code"}}).answer, answer(nullptr, true, false));
  // An unneeded rewrite would show here as a backup next to the file.
  EXPECT_EQ(names_in(home()), std::vector<std::string>{".claude.json"});

  // The executable moved: the old entry is replaced and the old file kept.
  exe_ = "/usr/local/bin/quorel-desktop";
  Call moved = invoke("claude_connect", {{"kind", "code"}});
  ASSERT_TRUE(moved.answer) << moved.failure.value_or("");
  // Connecting is stricter than recognising a bridge: the old command still has the file name
  // quorel-desktop, but its path differs from the current one, so it is replaced.
  EXPECT_EQ((*moved.answer)["replaced"], true);
  EXPECT_EQ((*moved.answer)["backup"], (home() / (".claude.json" + stamp)).string());
  EXPECT_EQ(read_file(home() / (".claude.json" + stamp)), fresh);

  // An extra key is not the bridge entry: not connected, and replaced.
  json doc = doc_of(read_file(claude_code()));
  doc["mcpServers"]["quorel-vault"]["env"] = {{"DEBUG", "1"}};
  put(claude_code(), doc.dump(), fs::perms(0600));
  EXPECT_EQ(invoke("claude_apps").answer.value()[0]["connected"], false);
  // A backup stamped 1700000000 already exists from the move. One second later the next gets a
  // stamp of its own, ending in 1700000001, instead of a numbered suffix.
  clock_.advance(std::chrono::seconds(1));
  EXPECT_EQ(invoke("claude_connect", {{"kind", "code"}}).answer.value()["replaced"], true);
  // The extra "env" key is gone, since the entry is written anew and not merged.
  EXPECT_EQ(doc_of(read_file(claude_code()))["mcpServers"]["quorel-vault"], bridge(true, exe_));
}

TEST_F(AgentSetup, ConnectingTheClaudeAppsKeepsTheirOtherSettings) {
  put_fixtures();
  for (auto [kind, file, typed] : {std::tuple{"code", claude_code(), true}, std::tuple{"desktop", desktop(), false}}) {
    const std::string before = read_file(file);
    Call call = invoke("claude_connect", {{"kind", kind}});
    ASSERT_TRUE(call.answer) << call.failure.value_or("");
    // The fixtures hold remote entries at the top level, but under other names than
    // "quorel-vault", so nothing is replaced and those entries stay beside the new one.
    EXPECT_EQ((*call.answer)["replaced"], false);
    EXPECT_EQ(read_file(file.parent_path() / (file.filename().string() + stamp)), before);
    json expected = doc_of(before);
    expected["mcpServers"]["quorel-vault"] = bridge(typed);
    EXPECT_EQ(doc_of(read_file(file)), expected) << kind;
  }
  json apps = invoke("claude_apps").answer.value();
  // Stops the test before the index below could reach past the end of the array.
  ASSERT_EQ(apps.size(), 2u);
  EXPECT_EQ(apps[1], (json{{"kind", "desktop"}, {"label", "Claude Desktop"}, {"path", desktop().string()},
                           {"connected", true}}));

  // Claude Desktop is offered only where its folder exists, but can be
  // connected on its own.
  fs::remove_all(roaming() / "Claude");
  EXPECT_EQ(invoke("claude_apps").answer.value().size(), 1u);
  // Connecting by name creates the folder that was just removed, so being absent from the list
  // does not prevent it.
  ASSERT_TRUE(invoke("claude_connect", {{"kind", "desktop"}}).answer);
  EXPECT_EQ(doc_of(read_file(desktop())), (json{{"mcpServers", {{"quorel-vault", bridge(false)}}}}));
}

TEST_F(AgentSetup, AConnectThatCannotBeMadeSaysSoAndWritesNothing) {
  const std::string failed =
      "Your Claude Code settings could not be changed, so nothing was written. Copy the command below and run it "
      "once instead.";
  // The kind is matched exactly, so "Code" is refused. Cursor and VS Code are known to the switch
  // command but cannot be connected here.
  for (const char* kind : {"cursor", "vscode", "", "Code"})
    EXPECT_EQ(invoke("claude_connect", {{"kind", kind}}).failure,
              "Only Claude Code and Claude Desktop can be connected here.");
  // In turn: a comment, an array at the top, a server map that is a string, one that is null, and
  // a number beyond the range of a double, which ends near 1.8e308. A null map is refused rather
  // than filled in.
  for (const std::string& bytes : {std::string("{\n  // mine\n  \"numStartups\": 3\n}\n"), std::string("[]"),
                                  std::string(R"({"mcpServers": "none"})"), std::string(R"({"mcpServers": null})"), std::string("{\"a\": 1e400}")}) {
    put(claude_code(), bytes, fs::perms(0600));
    EXPECT_EQ(invoke("claude_connect", {{"kind", "code"}}).failure, failed) << bytes;
    EXPECT_EQ(read_file(claude_code()), bytes);
    EXPECT_EQ(names_in(home()), std::vector<std::string>{".claude.json"});
  }
  fs::remove(claude_code());
  // A folder in the file's place can be neither read nor replaced as settings. It stays empty,
  // which is why the plain remove below can delete it.
  fs::create_directory(claude_code());
  EXPECT_EQ(invoke("claude_connect", {{"kind", "code"}}).failure, failed);
  fs::remove(claude_code());
  exe_.clear();
  EXPECT_EQ(invoke("claude_connect", {{"kind", "code"}}).failure, failed);
  // With no settings file present, a missing executable path must not lead to a new file either.
  EXPECT_EQ(names_in(home()), std::vector<std::string>{});
  exe_ = our_exe;
  env_.unset("HOME");
  EXPECT_EQ(invoke("claude_connect", {{"kind", "desktop"}}).failure,
            "Your Claude Desktop settings could not be changed, so nothing was written. Copy the command below and "
            "run it once instead.");

  // A file of white space only is an empty document, and is backed up.
  env_.set("HOME", home().string());
  // The form feed is not white space in JSON, yet it counts as blank here. The switch command
  // treats a blank file as unreadable instead, because it needs an entry to be there already.
  put(claude_code(), "\n \t\r\f", fs::perms(0600));
  ASSERT_TRUE(invoke("claude_connect", {{"kind", "code"}}).answer);
  EXPECT_EQ(read_file(home() / (".claude.json" + stamp)), "\n \t\r\f");
}

TEST_F(AgentSetup, AFailureAtEachWriteStepLeavesTheFileAndAnyBackup) {
  using files::WriteStep;
  put_fixtures();
  const std::string before = read_file(cursor());
  const fs::path backup = cursor().parent_path() / ("mcp.json" + stamp);
  // Listed in the order in which a change goes through them: the backup is created first, then the
  // new content goes into a temporary file that is opened, written, synced, closed and renamed
  // over the settings.
  for (auto step : {WriteStep::CreateNew, WriteStep::OpenTemp, WriteStep::Write, WriteStep::SyncFile,
                    WriteStep::Close, WriteStep::Rename}) {
    // Clears the backup of the last round; if it stayed, the next one would get a numbered name
    // and the listing below would not match. Removing a missing file is no error.
    fs::remove(backup);
    {
      qv::testing::ScopedWriteFault fault(step, std::make_error_code(std::errc::io_error));
      EXPECT_EQ(switch_entry("cursor", "quorel-vault").failure,
                "Cursor's settings could not be changed, so nothing was written.");
    }
    EXPECT_EQ(read_file(cursor()), before) << static_cast<int>(step);
    // The backup is the first write; once made it stays.
    if (step == WriteStep::CreateNew) {
      EXPECT_EQ(names_in(cursor().parent_path()), std::vector<std::string>{"mcp.json"});
    } else {
      // The backup is complete even when the fault is at Write or SyncFile, so those faults strike
      // the temporary file and not the copy.
      EXPECT_EQ(read_file(backup), before) << static_cast<int>(step);
      // The temporary file must be removed after a failure at any of these steps, including the
      // rename.
      EXPECT_EQ(names_in(cursor().parent_path()), (std::vector<std::string>{"mcp.json", "mcp.json" + stamp}));
    }
  }
  {
    qv::testing::ScopedWriteFault fault(WriteStep::Rename, std::make_error_code(std::errc::no_space_on_device));
    EXPECT_EQ(invoke("claude_connect", {{"kind", "desktop"}}).failure,
              "Your Claude Desktop settings could not be changed, so nothing was written. Copy the command below "
              "and run it once instead.");
  }
  EXPECT_EQ(read_file(desktop()), fixture("claude_desktop_config.json"));
  // Only the folder's sync failing: the new file is in place, so the
  // change did happen.
  fs::remove(backup);
  // This fault stays active to the end of the test. The rename has already happened when the
  // folder is synced, so reporting a failure would wrongly tell the person that nothing was
  // written.
  qv::testing::ScopedWriteFault fault(WriteStep::SyncFolder, std::make_error_code(std::errc::io_error));
  ASSERT_TRUE(switch_entry("cursor", "quorel-vault").answer);
  EXPECT_EQ(doc_of(read_file(cursor()))["mcpServers"]["quorel-vault"], bridge(false));
}

// Root writes into any folder; the folder test then runs as nobody.
class AsOrdinaryUser {
 public:
  // Hands the tree over before dropping rights, since only root may change owners. The iterator
  // does not visit the tree's own folder, hence the separate call, and lchown changes a link
  // itself instead of its target. The group goes before the user, because without root's user id
  // it could no longer be changed.
  explicit AsOrdinaryUser(const fs::path& tree) {
    if (::geteuid() != 0) return;
    for (const auto& e : fs::recursive_directory_iterator(tree))
      EXPECT_EQ(::lchown(e.path().c_str(), nobody, nobody), 0);
    EXPECT_EQ(::chown(tree.c_str(), nobody, nobody), 0);
    EXPECT_EQ(::setegid(nobody), 0);
    EXPECT_EQ(::seteuid(nobody), 0);
    switched_ = true;
  }
  // Undoes the switch in reverse: the user id comes back first, as that gives the right to restore
  // the group. This works because seteuid leaves the saved user id at root. If the constructor
  // changed nothing, neither does this.
  ~AsOrdinaryUser() {
    if (!switched_) return;
    EXPECT_EQ(::seteuid(0), 0);
    EXPECT_EQ(::setegid(0), 0);
  }

 private:
  static constexpr uid_t nobody = 65534;
  bool switched_ = false;
};

TEST_F(AgentSetup, AReadOnlyFolderOrFileIsNotWritten) {
  put_fixtures();
  const std::string cursor_before = read_file(cursor());
  const std::string code_before = read_file(claude_code());
  // 0555 still lets files be listed and read but none be created, so both the backup and the
  // temporary file are out of reach.
  fs::permissions(cursor().parent_path(), fs::perms(0555));
  fs::permissions(home(), fs::perms(0555));
  {
    // Built after the permissions are set and destroyed before they are restored, so only the two
    // commands run with lowered rights. Root would otherwise write into the folders despite their
    // mode.
    AsOrdinaryUser nobody(dir_.path());
    EXPECT_EQ(switch_entry("cursor", "quorel-vault").failure,
              "Cursor's settings could not be changed, so nothing was written.");
    EXPECT_EQ(invoke("claude_connect", {{"kind", "code"}}).failure,
              "Your Claude Code settings could not be changed, so nothing was written. Copy the command below and "
              "run it once instead.");
  }
  // Write permission has to come back, or an ordinary user could not delete the temporary
  // directory afterwards.
  fs::permissions(cursor().parent_path(), fs::perms(0755));
  fs::permissions(home(), fs::perms(0755));
  EXPECT_EQ(read_file(cursor()), cursor_before);
  EXPECT_EQ(read_file(claude_code()), code_before);
  EXPECT_EQ(names_in(cursor().parent_path()), std::vector<std::string>{"mcp.json"});
  EXPECT_EQ(names_in(home()), (std::vector<std::string>{".claude.json", ".cursor"}));

  // A file without its write bit is meant to stay as it is, whoever writes.
  fs::permissions(cursor(), fs::perms(0444));
  // A rename needs write permission on the folder, not on the file it replaces, so the system
  // would let this through. The refusal must come from a check of the file's own mode, which also
  // has to hold for root.
  EXPECT_EQ(switch_entry("cursor", "quorel-vault").failure,
            "Cursor's settings could not be changed, so nothing was written.");
  EXPECT_EQ(read_file(cursor()), cursor_before);
  EXPECT_EQ(file_mode(cursor()), 0444);
  EXPECT_EQ(names_in(cursor().parent_path()), std::vector<std::string>{"mcp.json"});
}

TEST_F(AgentSetup, ASymlinkedConfigurationIsRewrittenAtItsTarget) {
  const fs::path dotfiles = dir_.path() / "dotfiles";
  put(dotfiles / "claude.json", fixture("claude.json"), fs::perms(0600));
  // The relative target is resolved from the link's own folder: home/../dotfiles/claude.json is
  // the file written above.
  fs::create_symlink("../dotfiles/claude.json", claude_code());
  Call call = invoke("claude_connect", {{"kind", "code"}});
  ASSERT_TRUE(call.answer) << call.failure.value_or("");
  EXPECT_EQ((*call.answer)["path"], claude_code().string());
  // The answer names the link as the path, but the backup lies beside the target, so nothing new
  // appears in the home folder.
  EXPECT_EQ((*call.answer)["backup"], (dotfiles / ("claude.json" + stamp)).string());
  // Renaming the temporary file onto the link's path would have replaced the link with a plain
  // file and left the target stale.
  ASSERT_TRUE(fs::is_symlink(claude_code()));
  EXPECT_EQ(fs::read_symlink(claude_code()), "../dotfiles/claude.json");
  EXPECT_EQ(doc_of(read_file(dotfiles / "claude.json"))["mcpServers"]["quorel-vault"], bridge(true));
  EXPECT_EQ(read_file(dotfiles / ("claude.json" + stamp)), fixture("claude.json"));
  EXPECT_EQ(file_mode(dotfiles / "claude.json"), 0600);
  EXPECT_EQ(names_in(home()), std::vector<std::string>{".claude.json"});

  // A link to nowhere is not a missing file: nothing is created anywhere.
  fs::remove(dotfiles / "claude.json");
  // Treating the dangling link as a missing file would create settings at its target, as happens
  // on a fresh home.
  EXPECT_TRUE(invoke("claude_connect", {{"kind", "code"}}).failure);
  EXPECT_FALSE(fs::exists(dotfiles / "claude.json"));
  EXPECT_TRUE(fs::is_symlink(claude_code()));
}

TEST_F(AgentSetup, TwoChangesInOneSecondKeepThePersonsOriginalBackup) {
  const std::string original = json{{"servers", {{"a", remote(build::api_host)}, {"b", remote(build::console_host)}}},
                                    {"inputs", json::array()}}
                                   .dump();
  put(vscode(), original);
  ASSERT_TRUE(switch_entry("vscode", "a").answer);
  const std::string between = read_file(vscode());
  // The clock has not moved, so this backup would take the same name as the first. Overwriting it
  // would lose the settings as they were before any change.
  Call second = switch_entry("vscode", "b");
  ASSERT_TRUE(second.answer);
  const fs::path first_backup = vscode().parent_path() / ("mcp.json" + stamp);
  EXPECT_EQ((*second.answer)["backup"], first_backup.string() + "-2");
  EXPECT_EQ(read_file(first_backup), original);
  EXPECT_EQ(read_file(first_backup.string() + "-2"), between);
}

// Only the file name is used, not its folder. The temporary name always gets a dot in front, even
// if the file already begins with one, which gives "..claude.json"; the process id at the end
// keeps two running programs apart.
TEST(ConfigFileNames, BackupAndTemporaryNames) {
  EXPECT_EQ(backup_name("/h/.claude.json", 1700000000), ".claude.json.quorel-backup-1700000000");
  EXPECT_EQ(temp_name("/h/.claude.json", 4242), "..claude.json.quorel-tmp-4242");
  EXPECT_EQ(temp_name("/c/Claude/claude_desktop_config.json", 7), ".claude_desktop_config.json.quorel-tmp-7");
}

}  // namespace
}  // namespace qv::agent_channel
